// query_copy_file over a directory that others can write: planted links,
// FIFOs, directories and devices, and many writers and readers at once.
#include "copyquery.h"
#include "copy_dedup_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// No call waits on anything outside the process; a FIFO or device that made
// it wait would hold it far longer than this (ctest ends a hung test).
constexpr auto kCallBound = std::chrono::milliseconds(1000);

// Only the first three bytes are set and the rest are zero. Fixed digests make every query in this
// file derive the same name.
const unsigned char kDigest1[20] = {9, 8, 7};
const unsigned char kDigest2[20] = {1, 2, 3};
const Bytes kVictimContent = {'v', 'i', 'c', 't', 'i', 'm', '\n'};

// Queries an empty scratch folder with the same arguments the tests use, so the expected name is
// found without touching the test folders.
std::string _derived_name()
{
    TempDir scratch;
    uint64_t len = COPYQUERY_NAME_BUF_LEN;
    char buf[COPYQUERY_NAME_BUF_LEN] = {};
    query_copy_file(Slashed(scratch).c_str(), kDigest1, kDigest2, 1, "hostile", 5, &len, buf);
    return buf;
}

Bytes _valid_record(int64_t t)
{
    Bytes rec(COPYQUERY_META_RECORD_LEN);
    encode_meta_record(t, rec.data());
    return rec;
}

// A record counts as current when it is exactly 12 bytes, its check matches, and its time is no
// more than 60 seconds before now. A planted record is told apart by comparing its bytes instead.
bool _is_current_record(const Bytes& rec)
{
    int64_t t = 0;
    return rec.size() == COPYQUERY_META_RECORD_LEN && decode_meta_record(rec.data(), &t) &&
           t >= static_cast<int64_t>(std::time(nullptr)) - 60;
}

enum class Plant {
    Nothing,
    Regular,
    SymlinkToVictim,
    DanglingSymlink,
    HardLinkToVictim,
    Fifo,
    Directory,
    SymlinkToUrandom,
    Bytes0,
    Bytes11,
    Bytes40ValidPrefix,
    SymlinkToValidRecord
};

struct HostileCase {
    const char* label;
    Plant copy;
    Plant meta;
    int32_t expected;
    // The meta path afterwards: a fresh regular record, the old object left
    // as it was, or the planted valid record kept.
    enum { Fresh, Unchanged, Kept } metaAfter;
};

class HostileFilesTest : public ::testing::Test {
protected:
    fs::path Copy() const { return m_dir / (m_name + ".qtn"); }
    fs::path Meta() const { return m_dir / (m_name + ".meta"); }
    fs::path Victim() const { return m_outside / "victim"; }
    fs::path NotThere() const { return m_outside / "created-through-a-link"; }

    void PlantAt(const fs::path& at, Plant what)
    {
        switch (what) {
        case Plant::Nothing: break;
        case Plant::Regular: WriteBytes(at, {'c'}); break;
        case Plant::SymlinkToVictim: fs::create_symlink(Victim(), at); break;
        case Plant::DanglingSymlink: fs::create_symlink(NotThere(), at); break;
        case Plant::HardLinkToVictim: fs::create_hard_link(Victim(), at); break;
        case Plant::Fifo: ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); break;
        case Plant::Directory: fs::create_directory(at); break;
        case Plant::SymlinkToUrandom: fs::create_symlink("/dev/urandom", at); break;
        case Plant::Bytes0: WriteBytes(at, {}); break;
        // A valid record minus its last byte: 11 bytes, one short of what the parser needs.
        case Plant::Bytes11: {
            Bytes rec = _valid_record(std::time(nullptr));
            rec.pop_back();
            WriteBytes(at, rec);
            break;
        }
        // A valid 12-byte record followed by 28 bytes of 0xEE. The parser reads only the first 12,
        // so it is still valid.
        case Plant::Bytes40ValidPrefix: {
            Bytes rec = _valid_record(std::time(nullptr));
            rec.resize(40, 0xEE);
            WriteBytes(at, rec);
            break;
        }
        case Plant::SymlinkToValidRecord:
            // This overwrites the victim's text. victimBefore is read after planting, so the later
            // comparison still holds.
            WriteBytes(Victim(), _valid_record(std::time(nullptr)));
            fs::create_symlink(Victim(), at);
            break;
        }
    }

    // Members are initialised in declaration order, so the name is derived before the two test
    // folders are made.
    std::string m_name = _derived_name();
    TempDir m_dir;
    TempDir m_outside;  // the victims, in another directory of the same file system
};

TEST_F(HostileFilesTest, PlantedObjectsAreNeitherFollowedNorWaitedFor)
{
    using P = Plant;
    const int32_t MISSING = COPYQUERY_COPY_MISSING, FRESH = COPYQUERY_COPY_FRESH, REFRESHED = COPYQUERY_COPY_REFRESHED,
                  NOT_WRITTEN = COPYQUERY_META_NOT_WRITTEN;
    const HostileCase cases[] = {
        // What counts as a copy: only a regular file, reached without a link.
        {"copy: regular file", P::Regular, P::Nothing, REFRESHED, HostileCase::Fresh},
        {"copy: symlink to a regular file", P::SymlinkToVictim, P::Nothing, MISSING, HostileCase::Fresh},
        {"copy: dangling symlink", P::DanglingSymlink, P::Nothing, MISSING, HostileCase::Fresh},
        {"copy: hard link (a regular file)", P::HardLinkToVictim, P::Nothing, REFRESHED, HostileCase::Fresh},
        {"copy: FIFO", P::Fifo, P::Nothing, MISSING, HostileCase::Fresh},
        {"copy: directory", P::Directory, P::Nothing, MISSING, HostileCase::Fresh},
        {"copy: symlink to /dev/urandom", P::SymlinkToUrandom, P::Nothing, MISSING, HostileCase::Fresh},
        // The meta record is only read from a regular file and only ever
        // replaced, never written into.
        {"meta: symlink to a victim", P::Regular, P::SymlinkToVictim, REFRESHED, HostileCase::Fresh},
        {"meta: symlink to a valid record", P::Regular, P::SymlinkToValidRecord, REFRESHED, HostileCase::Fresh},
        {"meta: dangling symlink", P::Regular, P::DanglingSymlink, REFRESHED, HostileCase::Fresh},
        {"meta: hard link to a victim", P::Regular, P::HardLinkToVictim, REFRESHED, HostileCase::Fresh},
        {"meta: FIFO", P::Regular, P::Fifo, REFRESHED, HostileCase::Fresh},
        {"meta: symlink to /dev/urandom", P::Regular, P::SymlinkToUrandom, REFRESHED, HostileCase::Fresh},
        {"meta: directory", P::Regular, P::Directory, NOT_WRITTEN, HostileCase::Unchanged},
        {"meta: empty", P::Regular, P::Bytes0, REFRESHED, HostileCase::Fresh},
        {"meta: 11 bytes", P::Regular, P::Bytes11, REFRESHED, HostileCase::Fresh},
        {"meta: valid record and trailing bytes", P::Regular, P::Bytes40ValidPrefix, FRESH, HostileCase::Kept},
        {"no copy, meta: symlink to a victim", P::Nothing, P::SymlinkToVictim, MISSING, HostileCase::Fresh},
        {"no copy, meta: dangling symlink", P::Nothing, P::DanglingSymlink, MISSING, HostileCase::Fresh},
        {"no copy, meta: hard link to a victim", P::Nothing, P::HardLinkToVictim, MISSING, HostileCase::Fresh},
        {"no copy, meta: FIFO", P::Nothing, P::Fifo, MISSING, HostileCase::Fresh},
        {"no copy, meta: directory", P::Nothing, P::Directory, NOT_WRITTEN, HostileCase::Unchanged},
        {"copy FIFO, meta FIFO", P::Fifo, P::Fifo, MISSING, HostileCase::Fresh},
    };

    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Both folders are emptied before each case, and the victim is written again below, so no
        // case sees what the previous one planted.
        for (const std::string& dir : {m_dir.path(), m_outside.path()})
            for (const auto& entry : fs::directory_iterator(dir))
                fs::remove_all(entry.path());
        WriteBytes(Victim(), kVictimContent);
        PlantAt(Copy(), c.copy);
        PlantAt(Meta(), c.meta);
        const Bytes victimBefore = ReadBytes(Victim());
        const auto copyType = fs::symlink_status(Copy()).type();
        Bytes metaBefore;
        // Only this case is compared byte for byte afterwards, so only its meta content is saved.
        if (c.meta == Plant::Bytes40ValidPrefix)
            metaBefore = ReadBytes(Meta());

        uint64_t len = COPYQUERY_NAME_BUF_LEN;
        char buf[COPYQUERY_NAME_BUF_LEN] = {};
        auto start = std::chrono::steady_clock::now();
        // The call is timed so that blocking on a planted FIFO or device shows up as a failure
        // instead of a hang.
        int32_t rc = query_copy_file(Slashed(m_dir).c_str(), kDigest1, kDigest2, 1, "hostile", 5, &len, buf);
        auto took = std::chrono::steady_clock::now() - start;

        EXPECT_EQ(static_cast<uint32_t>(rc), static_cast<uint32_t>(c.expected));
        EXPECT_LT(took, kCallBound);
        EXPECT_EQ(std::string(buf), m_name);
        EXPECT_EQ(ReadBytes(Victim()), victimBefore) << "the victim was written";
        // A meta hard link is replaced by the rename, which drops that directory entry, so the
        // victim is back to one link. Only a hard-linked copy, which is never replaced, leaves
        // two.
        EXPECT_EQ(fs::hard_link_count(Victim()), c.copy == Plant::HardLinkToVictim ? 2u : 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(NotThere()))) << "a file was created through a link";
        EXPECT_EQ(fs::symlink_status(Copy()).type(), copyType) << "the copy path was changed";

        switch (c.metaAfter) {
        case HostileCase::Fresh:
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Meta())));
            EXPECT_TRUE(_is_current_record(ReadBytes(Meta())));
            break;
        case HostileCase::Unchanged: EXPECT_TRUE(fs::is_directory(fs::symlink_status(Meta()))); break;
        case HostileCase::Kept: EXPECT_EQ(ReadBytes(Meta()), metaBefore); break;
        }
        // Only the copy and meta names may remain. A leftover temporary file from the rewrite
        // would fail here.
        for (const std::string& name : ListDir(m_dir.path()))
            EXPECT_TRUE(name == m_name + ".qtn" || name == m_name + ".meta") << "left behind: " << name;
    }
}

// The first name tried for the new record is predictable; a link planted
// under it is left alone and another name is used.
TEST_F(HostileFilesTest, PlantedTemporaryNameIsNotWrittenThrough)
{
    WriteBytes(Victim(), kVictimContent);
    char tid[32];
    // This is the same suffix the first attempt uses: path, a dot, the calling thread's id in hex,
    // then ".tmp". The query runs on this thread, so the ids match.
    std::snprintf(tid, sizeof tid, ".%llx.tmp", static_cast<unsigned long long>(gettid()));
    const fs::path planted = Meta().string() + tid;
    // O_CREAT with O_EXCL fails with EEXIST on this link, which sends the writer to a random name
    // on the next attempt.
    fs::create_symlink(Victim(), planted);

    uint64_t len = COPYQUERY_NAME_BUF_LEN;
    char buf[COPYQUERY_NAME_BUF_LEN];
    EXPECT_EQ(query_copy_file(Slashed(m_dir).c_str(), kDigest1, kDigest2, 1, "hostile", 5, &len, buf),
              COPYQUERY_COPY_MISSING);
    EXPECT_EQ(ReadBytes(Victim()), kVictimContent);
    EXPECT_TRUE(fs::is_symlink(planted));
    EXPECT_TRUE(_is_current_record(ReadBytes(Meta())));
    // The directory holds the new meta file and the untouched planted link, and nothing else.
    EXPECT_EQ(ListDir(m_dir.path()).size(), 2u);
}

// Readers of the meta file while it is rewritten on every call (no copy):
// each read finds the whole 12-byte record, never an empty or partial one.
TEST_F(HostileFilesTest, ReadersNeverSeeAPartialRecord)
{
    const std::string dir = Slashed(m_dir);
    const std::string meta = Meta().string();
    auto query = [&dir] {
        uint64_t len = COPYQUERY_NAME_BUF_LEN;
        char buf[COPYQUERY_NAME_BUF_LEN];
        return query_copy_file(dir.c_str(), kDigest1, kDigest2, 1, "hostile", 5, &len, buf);
    };
    // The first query creates the meta file, so the readers find one from the start.
    ASSERT_EQ(query(), COPYQUERY_COPY_MISSING);
    // Counts reads that found no whole record; -1 when a query failed.
    auto hammer = [&](int rounds) {
        int bad = 0;
        for (int i = 0; i < rounds; ++i) {
            if (query() != COPYQUERY_COPY_MISSING)
                return -1;
            int64_t t;
            Bytes rec = ReadBytes(meta);
            if (rec.size() != COPYQUERY_META_RECORD_LEN || !decode_meta_record(rec.data(), &t))
                ++bad;
        }
        return bad;
    };

    // Other processes first, while this one has no threads to fork with.
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(hammer(400) == 0 ? 0 : 1);
        children.push_back(pid);
    }
    std::atomic<bool> writing{true};
    std::atomic<int> badReads{0}, reads{0}, failedQueries{0};
    std::vector<std::thread> threads;
    // Three threads rewrite the record 400 times each, while three more read it until writing is
    // cleared.
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            int bad = hammer(400);
            if (bad < 0)
                failedQueries.fetch_add(1);
            else
                badReads.fetch_add(bad);
        });
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            while (writing.load()) {
                Bytes rec = ReadBytes(meta);
                int64_t t;
                if (rec.size() != COPYQUERY_META_RECORD_LEN || !decode_meta_record(rec.data(), &t))
                    badReads.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    // Only the writers are joined here. The readers keep going until the child processes have also
    // finished writing.
    for (size_t i = 0; i < 3; ++i)
        threads[i].join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw a partial record";
    }
    writing = false;
    for (size_t i = 3; i < threads.size(); ++i)
        threads[i].join();

    EXPECT_EQ(failedQueries.load(), 0);
    EXPECT_EQ(badReads.load(), 0);
    // At least one read must have happened, or the checks above would pass without testing
    // anything.
    EXPECT_GT(reads.load(), 0);
    // Each rewrite renames its temporary file over the meta file, so only the meta name may
    // remain.
    EXPECT_EQ(ListDir(m_dir.path()), std::vector<std::string>{m_name + ".meta"}) << "temporary files left";
}

TEST(MetaFileParse, TakesTheFirstTwelveBytesOnly)
{
    Bytes rec = _valid_record(1700000000);
    struct Case {
        const char* label;
        Bytes data;
        int valid;
    } cases[] = {
        {"empty", {}, 0},
        {"eleven bytes", Bytes(rec.begin(), rec.end() - 1), 0},
        {"a record", rec, 1},
        {"a record and more",
         [&] {
             Bytes b = rec;
             b.push_back(1);
             return b;
         }(),
         1},
        {"twelve zero bytes", Bytes(12, 0), 0},
    };
    // "a record and more" is valid because only the first 12 bytes are parsed. The all-zero 12
    // bytes fail on the salted check.
    for (const Case& c : cases) {
        int64_t t = 0;
        EXPECT_EQ(parse_meta_file(c.data.data(), c.data.size(), &t), c.valid) << c.label;
        if (c.valid) {
            EXPECT_EQ(t, 1700000000) << c.label;
        }
    }
}

}  // namespace
