/*
 * Checks that the sqlite.config.* values in a root store reach SQLite through
 * CSqliteDatabase::InitializeSQLite, and only while SQLite has not yet started. Each test builds
 * its own RootDom and ends with ShutdownSQLite, so the next initialisation may apply global
 * settings again.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "test_support.h"

using namespace QxaCore;
using testsupport::RootDom;

namespace {

// Returns SQLite's memory counter while an in-memory database holding a 10000-byte blob is open;
// with memory statistics off the counter stays 0, so the result shows whether memstatus took
// effect.
sqlite3_int64 _memory_used_by_an_open_database()
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_exec(db, "create table t(x); insert into t values (randomblob(10000));", nullptr, nullptr, nullptr);
    sqlite3_int64 used = sqlite3_memory_used();
    sqlite3_close(db);
    return used;
}

}  // namespace

TEST(Sqlite, GlobalSettingsTakeEffectAtInitialisation)
{
    RootDom dom;
    dom->SetWx("sqlite.config.memstatus", int64_t(0));
    dom->SetWx("sqlite.config.lookaside_size", int64_t(256));
    dom->SetWx("sqlite.config.lookaside_count", int64_t(20));
    ASSERT_TRUE(CSqliteDatabase::InitializeSQLite(*dom));
    EXPECT_EQ(_memory_used_by_an_open_database(), 0);  // memory statistics are off
    // Shut down so the second InitializeSQLite can apply memstatus again.
    CSqliteDatabase::ShutdownSQLite();

    dom->Set("sqlite.config.memstatus", "1");  // text holding an integer counts too
    ASSERT_TRUE(CSqliteDatabase::InitializeSQLite(*dom));
    EXPECT_GT(_memory_used_by_an_open_database(), 0);
    CSqliteDatabase::ShutdownSQLite();
}

TEST(Sqlite, UnknownSettingsAreReportedButSqliteStillStarts)
{
    RootDom dom;
    dom->SetWx("sqlite.config.no_such_setting", int64_t(1));
    dom->Set("sqlite.config.memstatus", "on");
    // False because one setting is unknown and "on" is not integer text, yet SQLite still opens a
    // database below.
    EXPECT_FALSE(CSqliteDatabase::InitializeSQLite(*dom));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_close(db);
    CSqliteDatabase::ShutdownSQLite();
}

TEST(Sqlite, StartsWhenTheFirstDatabaseIsOpened)
{
    RootDom dom;
    dom->SetWx("sqlite.config.memstatus", int64_t(0));
    ASSERT_TRUE(CSqliteDatabase::InitializeSQLite(*dom));
    // Global settings are accepted only while SQLite is not running.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 0), SQLITE_OK);
    EXPECT_EQ(_memory_used_by_an_open_database(), 0);
    // Opening the database started SQLite, so the same global setting is now refused.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 0), SQLITE_MISUSE);
    CSqliteDatabase::ShutdownSQLite();
}
