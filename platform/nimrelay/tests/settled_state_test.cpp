/*
 * Tests the settled-state record. formatSettled output must parse back to an equal SettledState,
 * and any textual damage must make parseSettled reject the whole record. sameIdentities must
 * report a mismatch for a changed identity, a missing name, a folder or a count difference, at
 * several per-thread batch sizes. readSettled must treat whatever is planted at kSettledName,
 * other than a regular file under the cap, as no record, and writeSettled must then replace it
 * with a regular file.
 */
#include "settled_state.h"

#include "fd.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace nimrelay;
using namespace testsupport;

namespace {

// Size and times are derived from the inode, so identities with different inodes also differ in
// size and times. For inode 11 the size is 1035 and changedNs is seven past modifiedNs.
FileIdentity _identity(uint64_t device, uint64_t inode)
{
    FileIdentity id;
    id.device = device;
    id.inode = inode;
    id.size = 1024 + inode;
    id.modifiedNs = 1'700'000'000'000'000'000 + static_cast<int64_t>(inode);
    id.changedNs = id.modifiedNs + 7;
    return id;
}

// Every field is set. The digests are 64 characters, accepted is "-" (which the parser takes,
// unlike "x"), and two watched paths sit under the mirror. Identity (2049, 11) appears twice in
// files, so a round trip must keep duplicates in place.
SettledState _state()
{
    SettledState state;
    state.request = std::string(64, 'a');
    state.index = std::string(64, 'b');
    state.accepted = "-";
    state.mirror = ".mirror.0123456789abcdef";
    state.watched = {{state.mirror, _identity(9, 1)}, {state.mirror + "/catalogue.txt", _identity(9, 2)}};
    state.finished = 3072;
    state.device = 2049;
    state.files = {_identity(2049, 11), _identity(2049, 12), _identity(2049, 11)};
    return state;
}

}  // namespace

TEST(SettledState, FormatsAndParsesBack)
{
    const SettledState state = _state();
    std::optional<SettledState> back = parseSettled(formatSettled(state));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == state);
    // Empty watched and files lists must round-trip too, so counts of zero are legal.
    SettledState empty = state;
    empty.watched.clear();
    empty.files.clear();
    back = parseSettled(formatSettled(empty));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == empty);
}

TEST(SettledState, AnyDamageRejectsTheWholeRecord)
{
    const std::string good = formatSettled(_state());
    // Returns the good text with the first occurrence of from replaced. A from that is not present
    // fails the test rather than quietly producing an undamaged case.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Each case changes one thing: the header version, a digest length, the accepted value, the
    // mirror name, a watched path climbing out with "..", a watch count of 17, a files count one
    // off either way, a letter inside a number, the final newline, or text after it.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"another header", replaced("settled 1", "settled 2")},
        {"short request digest", replaced(std::string(64, 'a'), std::string(63, 'a'))},
        {"accepted not a digest", replaced("accepted -", "accepted x")},
        {"no mirror", replaced(".mirror.0123456789abcdef\n", "\n")},
        {"watched path leaves the folder", replaced(".mirror.0123456789abcdef/catalogue.txt", "../catalogue.txt")},
        {"too many watched", replaced("watch 2", "watch 17")},
        {"fewer files than counted", replaced("files 3", "files 4")},
        {"more files than counted", replaced("files 3", "files 2")},
        {"letters in a number", replaced("3072", "30x2")},
        {"last line cut", good.substr(0, good.size() - 1)},
        {"trailing text", good + "x"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(parseSettled(c.text)) << c.name;
}

TEST(SettledState, IdentitiesAreComparedOnSeveralThreadsAndAnyDifferenceCounts)
{
    testsupport::TempDir scratch("settled_state_test_");
    const int count = 40;
    std::vector<std::string> names;
    std::vector<FileIdentity> identities;
    // Each of the 40 files gets its real identity from stat, so the unchanged list must match.
    for (int i = 0; i < count; ++i) {
        names.push_back("f" + std::to_string(i));
        ASSERT_TRUE(testsupport::WriteFile(scratch.path() + "/" + names.back(), "x"));
        struct stat info;
        ASSERT_EQ(::stat((scratch.path() + "/" + names.back()).c_str(), &info), 0);
        identities.push_back(identityOf(info));
    }
    ASSERT_EQ(::mkdir((scratch.path() + "/folder").c_str(), 0755), 0);
    // sameIdentities resolves the names relative to this directory descriptor.
    Fd folder(::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // The returned pointers point into from's strings, so from must outlive them. Here each one is
    // used within the same call expression.
    auto pointers = [](const std::vector<std::string>& from) {
        std::vector<const char*> out;
        for (const std::string& name : from)
            out.push_back(name.c_str());
        return out;
    };
    // With 40 names, 8192 per thread puts all of them in one batch, while 4 and 1 split them into
    // 10 and 40. A difference at the first, middle or last position then falls into different
    // batches.
    for (size_t perThread : {size_t(8192), size_t(4), size_t(1)}) {
        EXPECT_TRUE(sameIdentities(folder.get(), pointers(names), identities, perThread)) << perThread;
        for (int at : {0, count / 2, count - 1}) {
            std::vector<FileIdentity> changed = identities;
            // A one-nanosecond change in changedNs alone must count as a difference.
            changed[at].changedNs += 1;
            EXPECT_FALSE(sameIdentities(folder.get(), pointers(names), changed, perThread)) << perThread << " " << at;
            std::vector<std::string> other = names;
            // "missing" does not exist in scratch, and "folder" is the directory made above. Both
            // must fail the comparison.
            other[at] = "missing";
            EXPECT_FALSE(sameIdentities(folder.get(), pointers(other), identities, perThread)) << at;
            other[at] = "folder";
            EXPECT_FALSE(sameIdentities(folder.get(), pointers(other), identities, perThread)) << at;
        }
        // One identity fewer than there are names must fail, so a shorter list that agrees on
        // every entry it has is still a mismatch.
        std::vector<FileIdentity> fewer(identities.begin(), identities.end() - 1);
        EXPECT_FALSE(sameIdentities(folder.get(), pointers(names), fewer, perThread));
    }
}

// The record lives in a folder others may have planted things in: whatever
// stands at its name but a regular file of a sane size is no record, read
// without following or blocking, and writing replaces the name itself.
TEST(SettledState, PlantedObjectsAtTheRecordsNameAreNoRecordAndAreReplaced)
{
    const std::string good = formatSettled(_state());
    const struct {
        const char* name;
        std::function<bool(const std::string& path, const std::string& elsewhere)> plant;
    } cases[] = {
        {"link to a good record",
         [&](const std::string& path, const std::string& elsewhere) {
             // The link points at a valid record, so reading must refuse it for being a link, not
             // for its content. After writing, elsewhere must still hold the old text, which shows
             // the write replaced the link rather than writing through it.
             return WriteFile(elsewhere, good) && ::symlink(elsewhere.c_str(), path.c_str()) == 0;
         }},
        {"FIFO", [](const std::string& path, const std::string&) { return ::mkfifo(path.c_str(), 0600) == 0; }},
        {"folder", [](const std::string& path, const std::string&) { return ::mkdir(path.c_str(), 0700) == 0; }},
        {"file past the size cap",
         [&](const std::string& path, const std::string&) {
             if (!WriteFile(path, good))
                 return false;
             // Extending with truncate makes the file 256 MiB plus one byte, one past the cap,
             // without writing that much data.
             return ::truncate(path.c_str(), (256ll << 20) + 1) == 0;
         }},
    };
    for (const auto& c : cases) {
        TempDir dir("nimrelay_settled_");
        // kSettledName is the record's name inside the repository folder; elsewhere is a sibling
        // used only as a link target.
        const std::string path = dir.path() + "/" + kSettledName, elsewhere = dir.path() + "/elsewhere";
        ASSERT_TRUE(c.plant(path, elsewhere)) << c.name;
        Fd repository(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(repository.valid());

        // readSettled takes the repository descriptor, not a path, so the check must happen on the
        // name inside that folder.
        EXPECT_FALSE(readSettled(repository.get())) << c.name;
        if (std::string(c.name) == "folder")
            continue;  // a folder at the name cannot be renamed over
        // After a planted object, writing must still succeed and leave exactly the formatted
        // record at the name.
        ASSERT_TRUE(writeSettled(repository.get(), _state())) << c.name;
        struct stat info;
        // lstat rather than stat, so a link still standing at the name shows as a link and fails
        // S_ISREG.
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(ReadFile(path), good) << c.name;
        if (std::string(c.name) == "link to a good record") {
            EXPECT_EQ(ReadFile(elsewhere), good) << "the link's target is left alone";
        }
    }
}
