// Unpacking all or nothing: hostile archives, things in the way below the
// destination, a commit that fails half-way, and what an interrupted unpack
// leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/log.h>

#include "test_support.h"
#include "testsupport/tree_snapshot.h"
#include "testsupport/zip_writer.h"
#include "unzip_data.h"
#include "unzip_directory.h"
#include "unzip_rules.h"

using namespace QxaCore;
using testsupport::ReadFile;
using testsupport::SnapshotTree;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::WriteZip;
using testsupport::ZipEntry;

namespace {

// Collects every wx log message as a UTF-8 line in `all` while it lives, so tests can search for
// refusal texts; the previous target comes back on destruction, so instances are scoped one per
// loop pass.
class LogLines : public wxLog {
public:
    LogLines() : m_previous(wxLog::SetActiveTarget(this)) {}
    ~LogLines() override { wxLog::SetActiveTarget(m_previous); }
    std::string all;

protected:
    void DoLogRecord(wxLogLevel, const wxString& msg, const wxLogRecordInfo&) override
    {
        all += msg.utf8_string() + "\n";
    }

private:
    wxLog* m_previous;
};

// A destination with something in it, and a folder beside it that no entry may reach.
class Staged : public ::testing::Test {
protected:
    TempDir tmp;
    // Members are initialised in declaration order, so tmp must stay first; the paths below all
    // lie inside it.
    std::string dest = tmp / "dest";
    // Beside the destination; a victim file here must never change.
    std::string outside = tmp / "outside";
    std::string zip = tmp / "Plugin-Test-11.0.0-1.sparc.qxp";

    // mkdir fails on an existing path, so each test starts from a fresh tree: keep.txt and
    // lib/old.so in the destination, victim.txt outside.
    void SetUp() override
    {
        for (const std::string& dir : {dest, dest + "/lib", outside})
            ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        WriteFile(dest + "/keep.txt", "old keep");
        WriteFile(dest + "/lib/old.so", "old lib");
        WriteFile(outside + "/victim.txt", "precious");
    }
};

// A trailing slash makes a folder entry with mode 040755; other entries keep ZipEntry's default
// mode.
ZipEntry _file(const std::string& name, const std::string& data)
{
    ZipEntry e;
    e.name = name;
    e.content = data;
    if (!name.empty() && name.back() == '/')
        e.unixMode = 040755;
    return e;
}

// Sets the file type and mode, for instance 0120777 for a link, 010644 for a pipe and 020644 for a
// device.
ZipEntry _with(ZipEntry e, uint32_t mode)
{
    e.unixMode = mode;
    return e;
}

TEST_F(Staged, RefusedArchivesChangeNothingAndNameTheEntry)
{
    // "head" followed by 64 MiB of zeros while the headers claim 4096 bytes.
    ZipEntry lying = _file("lying.bin", "head");
    lying.zeroMiB = 64;
    lying.declaredSize = 4096;
    // 100 bytes of data while the headers claim 200.
    ZipEntry shortData = _file("short.bin", std::string(100, 's'));
    shortData.declaredSize = 200;
    ZipEntry badCrc = _file("crc.bin", "some content");
    badCrc.crc = 12345;
    // 300 MiB is 314572800 bytes, above the 268435456 allowed per entry in the expected reason.
    ZipEntry bomb = _file("bomb.bin", "");
    bomb.zeroMiB = 300;
    // 250 MiB each: four make 1048576000 bytes, within 1073741824, and the fifth goes over, so the
    // refusal names q5.
    ZipEntry quarter = _file("q", "");
    quarter.zeroMiB = 250;
    auto quarterNamed = [&](const char* name) {
        ZipEntry e = quarter;
        e.name = name;
        return e;
    };
    // The local header gives an absolute name while the directory says fine.txt; the refusal names
    // the local name and calls it leaving the folder, so that check comes first. The relative
    // local name below is refused for differing instead.
    ZipEntry differing = _file("fine.txt", "x");
    differing.localName = "/tmp/evil.txt";
    ZipEntry renamed = _file("fine.txt", "x");
    renamed.localName = "evil.txt";

    struct Case {
        std::vector<ZipEntry> entries;
        std::string entry, reason;
    } cases[] = {
        {{_file("keep.txt", "new"), _with(_file("link", "/etc/passwd"), 0120777)}, "link", "it is a symbolic link"},
        {{_file("keep.txt", "new"), _with(_file("pipe", ""), 010644)}, "pipe", "it is a named pipe"},
        {{_file("keep.txt", "new"), _with(_file("dev", ""), 020644)}, "dev", "it is a device"},
        {{_file("keep.txt", "new"), lying}, "lying.bin", "its data run past its declared size"},
        {{_file("keep.txt", "new"), shortData}, "short.bin", "its data"},
        {{_file("keep.txt", "new"), badCrc}, "crc.bin", "its data are damaged or do not match their checksum"},
        {{_file("keep.txt", "new"), bomb},
         "bomb.bin",
         "it unpacks to 314572800 bytes, more than the 268435456 allowed for one entry"},
        {{quarterNamed("q1"), quarterNamed("q2"), quarterNamed("q3"), quarterNamed("q4"), quarterNamed("q5")},
         "q5",
         "the archive unpacks to more than the 1073741824 bytes allowed"},
        {{_file("keep.txt", "new"), _file("keep.txt", "again")}, "keep.txt", "the archive holds it twice"},
        {{_file("a", "file"), _file("a/b", "below a file")}, "a/b", "'a' is also a file in the archive"},
        {{_file("keep.txt", "new"), _file(".qxa-unzip/plan", "qxa-unzip-plan 1\nend\n")},
         ".qxa-unzip/plan",
         "its name is reserved"},
        {{_file("keep.txt", "new"), _file("bad\nname", "x")}, "bad\\nname", "its name holds control characters"},
        {{_file("keep.txt", "new"), differing}, "/tmp/evil.txt", "it leaves the destination folder"},
        {{_file("keep.txt", "new"), renamed}, "evil.txt", "its names in the archive differ"},
    };
    // Taken once: every case must leave both trees exactly as they were before any case ran.
    const auto before = SnapshotTree(dest);
    const auto outsideBefore = SnapshotTree(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        WriteZip(zip, c.entries);
        LogLines log;
        EXPECT_FALSE(Unzip(zip, dest, nullptr, nullptr));
        EXPECT_EQ(SnapshotTree(dest), before);
        EXPECT_EQ(SnapshotTree(outside), outsideBefore);
        EXPECT_NE(log.all.find("Refusing entry '" + c.entry + "' of '" + zip + "': " + c.reason), std::string::npos)
            << log.all;
    }
}

// A setUp is never undone, so later cases run with the earlier links and the pipe still in place;
// each snapshot is taken after its setUp. The first entry is always acceptable, so refusing the
// second must also undo it.
TEST_F(Staged, ThingsInTheWayBelowTheDestinationAreRefused)
{
    struct Case {
        std::string entry;
        std::function<void()> setUp;
        std::string reason;
    } cases[] = {
        {"lib", [] {}, "a folder is in the way"},
        {"plugins/x.txt", [&] { ASSERT_EQ(::symlink(outside.c_str(), (dest + "/plugins").c_str()), 0); },
         "'plugins' is a symbolic link"},
        {"lib/deep/er/x.so", [&] { ASSERT_EQ(::symlink(outside.c_str(), (dest + "/lib/deep").c_str()), 0); },
         "'lib/deep' is a symbolic link"},
        {"keep.txt/x", [] {}, "'keep.txt' is not a folder"},
        {"pipe", [&] { ASSERT_EQ(::mkfifo((dest + "/pipe").c_str(), 0600), 0); }, "a special file is in the way"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        c.setUp();
        const auto before = SnapshotTree(dest);
        const auto outsideBefore = SnapshotTree(outside);
        WriteZip(zip, {_file("first.txt", "first"), _file(c.entry, "payload")});
        LogLines log;
        EXPECT_FALSE(Unzip(zip, dest, nullptr, nullptr));
        EXPECT_EQ(SnapshotTree(dest), before);
        EXPECT_EQ(SnapshotTree(outside), outsideBefore);
        EXPECT_NE(log.all.find("Refusing entry '" + c.entry + "' of '" + zip + "': " + c.reason), std::string::npos)
            << log.all;
    }
}

TEST_F(Staged, ReplacesFilesAndLinksInPlaceWithoutFollowingThem)
{
    // conf.txt is a link into outside; the unpack must replace the link itself, not write through
    // it to victim.txt.
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (dest + "/conf.txt").c_str()), 0);
    WriteZip(zip, {_file("keep.txt", "new keep"), _file("conf.txt", "new conf"),
                   _with(_file("bin/run.sh", "#!/bin/sh\n"), 0100755), _file("lib/new/", ""),
                   _file("lib/old.so", "new lib")});
    ASSERT_TRUE(Unzip(zip, dest, nullptr, nullptr));
    // Values read as type, mode in decimal and content: 493 is 0755 and 420 is 0644. conf.txt is
    // now a regular file, bin is made for bin/run.sh, and run.sh keeps its 0755.
    EXPECT_EQ(SnapshotTree(dest), (std::map<std::string, std::string>{
                                      {"/bin", "dir 493"},
                                      {"/bin/run.sh", "file 493 #!/bin/sh\n"},
                                      {"/conf.txt", "file 420 new conf"},
                                      {"/keep.txt", "file 420 new keep"},
                                      {"/lib", "dir 493"},
                                      {"/lib/new", "dir 493"},
                                      {"/lib/old.so", "file 420 new lib"},
                                  }));
    EXPECT_EQ(ReadFile(outside + "/victim.txt"), "precious");
}

// A folder nothing may be renamed into: the commit fails after it has put
// earlier files in place, and undoes them.
TEST_F(Staged, CommitThatFailsHalfWayIsUndone)
{
    ASSERT_EQ(::mkdir((dest + "/locked").c_str(), 0755), 0);
    WriteFile(dest + "/locked/inside.txt", "locked");
    // Kept open so the flag can be cleared after the unpack.
    const int fd = ::open((dest + "/locked").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // The comma operator sets the flag and then applies it; setting it needs privileges and
    // filesystem support, so without them the test is skipped.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 ||
        (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)) {
        ::close(fd);
        GTEST_SKIP() << "no immutable folders here: " << std::strerror(errno);
    }
    const auto before = SnapshotTree(dest);
    // keep.txt and fresh/new.txt are put in place before locked/x.txt fails, so the undo must
    // restore keep.txt and remove fresh.
    WriteZip(zip, {_file("keep.txt", "new keep"), _file("fresh/new.txt", "new"), _file("locked/x.txt", "cannot land")});
    LogLines log;
    const bool ok = Unzip(zip, dest, nullptr, nullptr);
    // Cleared before any expectation so the temporary tree can be removed even when the test
    // fails.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    EXPECT_FALSE(ok);
    // The snapshot includes locked/inside.txt, and the new fresh folder must be gone.
    EXPECT_EQ(SnapshotTree(dest), before);
    EXPECT_NE(log.all.find("Cannot put 'locked/x.txt' of '" + zip + "' in place"), std::string::npos) << log.all;
}

// What a killed unpack leaves at each step of its commit, and what the next
// start makes of it: the old files back and no staging folder.
TEST_F(Staged, InterruptedCommitIsRolledBackAtEachStep)
{
    // Index 0 lands as keep.txt and index 1 as fresh/new.txt; staged data is named f plus the
    // index, and b0 is keep.txt's old copy moved aside.
    detail::UnzipPlan plan;
    plan.folders = {"fresh"};
    plan.files = {{0, "keep.txt"}, {1, "fresh/new.txt"}};
    const std::string staging = dest + "/.qxa-unzip";
    const auto old = SnapshotTree(dest);

    struct Step {
        const char* name;
        std::function<void()> make;
        bool rolledBack;
    } steps[] = {
        {"staged, no plan yet",
         [&] {
             // Only plan.tmp exists, no finished plan: staging is discarded and nothing is
             // reported as rolled back.
             WriteFile(staging + "/f0", "new keep");
             WriteFile(staging + "/plan.tmp", "qxa-unzip-plan 1\n");
         },
         false},
        {"plan written",
         [&] {
             WriteFile(staging + "/f0", "new keep");
             WriteFile(staging + "/f1", "new");
             WriteFile(staging + "/plan", detail::FormatUnzipPlan(plan));
         },
         true},
        {"folder made, old file moved aside",
         [&] {
             WriteFile(staging + "/f0", "new keep");
             WriteFile(staging + "/f1", "new");
             WriteFile(staging + "/plan", detail::FormatUnzipPlan(plan));
             ASSERT_EQ(::mkdir((dest + "/fresh").c_str(), 0755), 0);
             ASSERT_EQ(::rename((dest + "/keep.txt").c_str(), (staging + "/b0").c_str()), 0);
         },
         true},
        {"both files in place",
         [&] {
             WriteFile(staging + "/plan", detail::FormatUnzipPlan(plan));
             ASSERT_EQ(::rename((dest + "/keep.txt").c_str(), (staging + "/b0").c_str()), 0);
             WriteFile(dest + "/keep.txt", "new keep");
             WriteFile(dest + "/fresh/new.txt", "new");
         },
         true},
        {"a planted link instead of the staging folder",
         [&] { ASSERT_EQ(::symlink(outside.c_str(), staging.c_str()), 0); }, false},
    };
    const auto outsideBefore = SnapshotTree(outside);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // The link step must not make the folder, as the link takes its place.
        if (std::string(s.name).find("link") == std::string::npos) {
            ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
        }
        s.make();
        LogLines log;
        // With leftovers, recovery returns false and restores the old tree; the second call,
        // finding nothing, returns true.
        EXPECT_FALSE(RecoverUnzip(dest));
        EXPECT_EQ(SnapshotTree(dest), old);
        // The planted link points at outside, and recovery must not touch what it points to.
        EXPECT_EQ(SnapshotTree(outside), outsideBefore);
        // Only the steps with a finished plan log a rollback.
        EXPECT_EQ(log.all.find("was rolled back") != std::string::npos, s.rolledBack) << log.all;
        EXPECT_TRUE(RecoverUnzip(dest));
    }

    // Once the plan is gone the commit was complete: the new files stay.
    ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
    WriteFile(staging + "/b0", "old keep");
    WriteFile(dest + "/keep.txt", "new keep");
    // A backup without a plan means the commit finished: b0 is dropped rather than restored, and
    // the staging folder goes.
    EXPECT_FALSE(RecoverUnzip(dest));
    EXPECT_EQ(ReadFile(dest + "/keep.txt"), "new keep");
    EXPECT_FALSE(testsupport::Exists(staging));
}

// Copies the one entry of an archive holding `entry` to `out`.
detail::CopyOutcome _copy_only(const TempDir& tmp, const ZipEntry& entry, int out, int& err)
{
    // The directory is found in the archive's bytes, but the local header and data are read
    // through a descriptor on the written file, as an unpack does.
    const std::string bytes = testsupport::ZipBytes({entry});
    const std::string path = tmp / "one.zip";
    testsupport::WriteFile(path, bytes);
    uint64_t start = 0, length = 0, count = 0;
    std::vector<detail::DirectoryEntry> listed;
    EXPECT_TRUE(detail::FindDirectory(bytes, bytes.size(), start, length, count));
    EXPECT_TRUE(detail::ParseDirectory(bytes.substr(start, length), count, listed));
    EXPECT_EQ(listed.size(), 1u);
    const int fd = ::open(path.c_str(), O_RDONLY);
    detail::LocalHeader local;
    EXPECT_TRUE(detail::ReadLocalHeader(fd, listed.at(0).offset, local));
    EXPECT_EQ(local.name, entry.name);
    // The copy gets the archive's size as a bound, the listed entry with its declared size and
    // checksum, and where its data start; err receives the errno of a failed write.
    const detail::CopyOutcome outcome =
        detail::CopyEntryData(fd, bytes.size(), listed.at(0), local.dataStart, out, err);
    ::close(fd);
    return outcome;
}

// Whatever the outcome, the output never grows past the declared size: a deflated or stored entry
// longer than declared, even one declared empty, stops at that size and reports Longer.
TEST(UnzipData, NeverWritesPastTheDeclaredSize)
{
    TempDir tmp;
    ZipEntry lying = _file("lying", "head");
    lying.zeroMiB = 64;
    lying.declaredSize = 4096;
    ZipEntry lyingStored = _file("stored", std::string(10000, 's'));
    lyingStored.deflate = false;
    lyingStored.declaredSize = 100;
    ZipEntry empty = _file("empty", "not empty at all");
    empty.declaredSize = 0;
    ZipEntry shortData = _file("short", std::string(100, 's'));
    shortData.declaredSize = 200;
    ZipEntry badCrc = _file("crc", "content");
    badCrc.crc = 7;
    ZipEntry method = _file("method", "x");
    struct Case {
        ZipEntry entry;
        detail::CopyOutcome outcome;
    } cases[] = {
        {lying, detail::CopyOutcome::Longer},   {lyingStored, detail::CopyOutcome::Longer},
        {empty, detail::CopyOutcome::Longer},   {shortData, detail::CopyOutcome::Shorter},
        {badCrc, detail::CopyOutcome::Damaged}, {_file("fine", "exact content"), detail::CopyOutcome::Done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name);
        const std::string path = tmp / "out-" + c.entry.name;
        // O_EXCL with a per-case name, so each case writes a new file.
        const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(out, 0);
        int err = 0;
        EXPECT_EQ(_copy_only(tmp, c.entry, out, err), c.outcome);
        struct stat st;
        ASSERT_EQ(::fstat(out, &st), 0);
        // -1 stands for the true size, here the content's length.
        const uint64_t declared = c.entry.declaredSize >= 0 ? c.entry.declaredSize : c.entry.content.size();
        EXPECT_LE(static_cast<uint64_t>(st.st_size), declared);
        ::close(out);
    }
    // Only the exact entry is compared byte by byte.
    EXPECT_EQ(ReadFile(tmp / "out-fine"), "exact content");
}

TEST(UnzipData, AFullDiskIsAWriteFailure)
{
    TempDir tmp;
    // Every write to /dev/full fails with ENOSPC, which must come back as WriteFailed with that
    // errno in err.
    const int out = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(out, 0);
    int err = 0;
    EXPECT_EQ(_copy_only(tmp, _file("data", "some content"), out, err), detail::CopyOutcome::WriteFailed);
    EXPECT_EQ(err, ENOSPC);
    ::close(out);
}

}  // namespace
