/*
 * Exercises QxaCore's Unzip, which extracts a zip archive into a destination folder and, when
 * given a callback, first calls it once with a null entry and then once per entry with the path it
 * would write. The tests check the order of those calls, that a false answer skips one entry or,
 * for the null call, cancels the whole pass, that modes and existing files are handled, and that
 * names reaching outside the folder or damaged data fail the archive with nothing left behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <wx/zipstrm.h>

#include "test_support.h"

using namespace QxaCore;
using testsupport::Exists;
using testsupport::ListDir;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteZip;

namespace {

struct Recorder {
    std::vector<std::string> calls;  // "<entry> -> <dest>", "(null)" for the null probe
    std::string skip;                // entry name answered false
};

// Callback handed to Unzip with a Recorder as context: answering true to the null probe lets the
// pass go on, and each real entry is logged and refused only when its name equals skip.
bool _record(void* context, wxZipEntry* entry, wxString* dest)
{
    auto* r = static_cast<Recorder*>(context);
    if (!entry) {
        r->calls.push_back("(null)");
        return true;
    }
    std::string name = entry->GetInternalName().ToStdString();
    r->calls.push_back(name + " -> " + dest->ToStdString());
    return name != r->skip;
}

}  // namespace

TEST(Unzip, WritesFilesAndFoldersAsTheCallbackDecides)
{
    TempDir tmp;
    std::string zip = tmp / "Plugin-Alpha-11.0.0-100.sparc.qxp";
    // The third field is the entry's Unix mode: 040755 marks a folder and 0100755 an executable
    // file, whose 0755 bits are checked after extraction.
    WriteZip(zip, {{"lua/", "", 040755},
                   {"lua/alpha.qxe", "zipdata"},
                   {"bin/run.sh", "#!/bin/sh\n", 0100755},
                   {"skipped.txt", "no"},
                   {"deep/er/file.txt", "deep"}});
    std::string dest = tmp / "bin";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    // A file already at skipped.txt must survive, showing that refusing an entry leaves the old
    // file in place rather than removing it.
    testsupport::WriteFile(dest + "/skipped.txt", "old");

    Recorder rec;
    rec.skip = "skipped.txt";
    ASSERT_TRUE(Unzip(zip, dest, _record, &rec));
    // Calls follow archive order, with the null probe first and each destination formed as dest
    // plus the entry's name.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{
                             "(null)", "lua -> " + dest + "/lua", "lua/alpha.qxe -> " + dest + "/lua/alpha.qxe",
                             "bin/run.sh -> " + dest + "/bin/run.sh", "skipped.txt -> " + dest + "/skipped.txt",
                             "deep/er/file.txt -> " + dest + "/deep/er/file.txt"}));
    EXPECT_EQ(ReadFile(dest + "/lua/alpha.qxe"), "zipdata");
    EXPECT_EQ(ReadFile(dest + "/deep/er/file.txt"), "deep");
    EXPECT_EQ(ReadFile(dest + "/skipped.txt"), "old");
    struct stat st;
    ASSERT_EQ(::stat((dest + "/bin/run.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(ListDir(dest), (std::vector<std::string>{"bin", "deep", "lua", "skipped.txt"}));
}

TEST(Unzip, ExistingFilesAreReplacedAndNullCallbackWritesAll)
{
    TempDir tmp;
    std::string zip = tmp / "p.qxp";
    WriteZip(zip, {{"a.txt", "new content"}});
    testsupport::WriteFile(tmp / "a.txt", "old");
    // With no callback every entry is written, and the old a.txt is overwritten.
    ASSERT_TRUE(Unzip(zip, tmp.path(), nullptr, nullptr));
    EXPECT_EQ(ReadFile(tmp / "a.txt"), "new content");
    EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"a.txt", "p.qxp"}));
}

TEST(Unzip, HostileEntriesFailTheArchiveAndWriteNothing)
{
    TempDir tmp;
    std::string outside = tmp / "outside";
    std::string dest = tmp / "dest";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    std::string absolute = outside + "/abs";
    // Names the zip writer would clean up are patched into the archive afterwards.
    struct Case {
        // Each placeholder has the same byte length as its replacement, e.g. "xx/evil" and
        // "../evil" are both 7 bytes and "sub/xx/xx/evil2" and "sub/../../evil2" both 15, so
        // patching leaves every offset and length in the archive valid.
        std::string placeholder, hostile;
    } cases[] = {
        {"xx/evil", "../evil"},
        {"X" + absolute.substr(1), absolute},
        {"sub/xx/xx/evil2", "sub/../../evil2"},
    };
    for (const Case& c : cases) {
        std::string zip = tmp / "hostile.qxp";
        WriteZip(zip, {{"good.txt", "fine"}, {c.placeholder, "payload"}});
        testsupport::PatchBytes(zip, c.placeholder, c.hostile);
        Recorder rec;
        EXPECT_FALSE(Unzip(zip, dest, _record, &rec)) << c.hostile;
        // Not even the null probe is made, so the names are checked before the pass begins, and
        // the sound good.txt in front is not written either.
        EXPECT_TRUE(rec.calls.empty()) << c.hostile;
        EXPECT_TRUE(ListDir(dest).empty()) << c.hostile;
        EXPECT_TRUE(ListDir(outside).empty()) << c.hostile;
        EXPECT_FALSE(Exists(tmp / "evil"));
        EXPECT_FALSE(Exists(tmp / "evil2"));
    }
}

TEST(Unzip, UnreadableOrDamagedArchivesFailWithoutHalfWrittenFiles)
{
    TempDir tmp;
    std::string dest = tmp / "dest";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    EXPECT_FALSE(Unzip(tmp / "missing.qxp", dest, nullptr, nullptr));

    std::string junk = tmp / "junk.qxp";
    testsupport::WriteFile(junk, std::string(4096, 'j'));
    EXPECT_FALSE(Unzip(junk, dest, nullptr, nullptr));

    std::string good = tmp / "good.qxp";
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 7919) % 251);
    WriteZip(good, {{"first.txt", "first"}, {"big.bin", big}});
    std::string bytes = ReadFile(good);

    std::string truncated = tmp / "truncated.qxp";
    testsupport::WriteFile(truncated, bytes.substr(0, bytes.size() / 2));
    // Cutting the file in half removes the central directory at its end.
    EXPECT_FALSE(Unzip(truncated, dest, nullptr, nullptr));
    EXPECT_TRUE(ListDir(dest).empty());

    // Damage the middle of big.bin's data: the checksum no longer matches, and
    // first.txt, though sound, is not written either.
    std::string damaged = tmp / "damaged.qxp";
    std::string copy = bytes;
    copy[bytes.size() / 2] ^= 0x5a;
    testsupport::WriteFile(damaged, copy);
    EXPECT_FALSE(Unzip(damaged, dest, nullptr, nullptr));
    EXPECT_TRUE(ListDir(dest).empty());  // no file, no staging folder
}

TEST(Unzip, CallbackRefusingTheNullEntryCancelsThePass)
{
    TempDir tmp;
    std::string zip = tmp / "p.qxp";
    WriteZip(zip, {{"a.txt", "x"}});
    std::string dest = tmp / "d";
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    EXPECT_FALSE(Unzip(
        zip, dest, [](void*, wxZipEntry*, wxString*) { return false; }, nullptr));
    EXPECT_TRUE(ListDir(dest).empty());
}
