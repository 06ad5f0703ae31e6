/*
 * Checks that RunningDigest, fed the offsets and bytes of each write, ends with the SHA-256 and
 * size of the file as it is on disk. Writes in order from offset 0, with restarts after emptying,
 * are enough on their own. Anything else makes finish read the file, and it gives nothing when the
 * file cannot be read.
 */
#include "digest.h"
#include "source_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace nimrelay;
using namespace nimrelay_test;

namespace {

struct Step {
    // kEmpty truncates the file to zero and restarts the digest, so later writes count from offset
    // 0 again.
    enum Kind { kWrite, kEmpty, kUnseen } kind;  // kUnseen: written without telling the digest
    uint64_t offset;
    std::string bytes;
};

struct DigestCase {
    const char* name;
    std::vector<Step> steps;
    bool withoutReading;  // the digest comes from the writes alone
};

// An ASSERT failing here returns from this helper only; the test goes on to finish and to compare
// with the file.
void _apply(const std::vector<Step>& steps, int fd, RunningDigest& running)
{
    for (const Step& step : steps) {
        if (step.kind == Step::kEmpty) {
            ASSERT_EQ(::ftruncate(fd, 0), 0);
            running.restart();
            continue;
        }
        ASSERT_EQ(::pwrite(fd, step.bytes.data(), step.bytes.size(), static_cast<off_t>(step.offset)),
                  static_cast<ssize_t>(step.bytes.size()));
        if (step.kind == Step::kWrite)
            running.add(step.offset, step.bytes.data(), step.bytes.size());
    }
}

}  // namespace

// withoutReading marks the cases whose writes cover the file from offset 0 to its end, in order.
// Out-of-order writes, overwrites and bytes the digest never saw all require reading the file
// back.
TEST(RunningDigest, MatchesTheFileAndReadsItOnlyWhenTheWritesDoNotTellAll)
{
    const DigestCase cases[] = {
        {"nothing written", {}, true},
        {"in order", {{Step::kWrite, 0, "abc"}, {Step::kWrite, 3, "defg"}}, true},
        {"emptied and started over",
         {{Step::kWrite, 0, "abc"}, {Step::kEmpty, 0, ""}, {Step::kWrite, 0, "xy"}, {Step::kWrite, 2, "z"}},
         true},
        {"continued after bytes it did not see", {{Step::kUnseen, 0, "abc"}, {Step::kWrite, 3, "def"}}, false},
        {"out of order", {{Step::kWrite, 3, "def"}, {Step::kWrite, 0, "abc"}}, false},
        {"over earlier bytes", {{Step::kWrite, 0, "abcdef"}, {Step::kWrite, 2, "XY"}}, false},
        {"file longer than what it saw", {{Step::kWrite, 0, "abc"}, {Step::kUnseen, 3, "def"}}, false},
    };
    std::string folder = MakeTempFolder("nimrelay_test_");
    for (const DigestCase& c : cases) {
        std::string path = folder + "/file";
        // Each case runs once read-write and once write-only. O_TRUNC empties the file left by the
        // previous run.
        for (int flags : {O_RDWR, O_WRONLY}) {
            int fd = ::open(path.c_str(), flags | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            RunningDigest running;
            _apply(c.steps, fd, running);
            std::optional<FileDigest> digest = running.finish(fd);
            ::close(fd);
            // The file's content after close is the reference for both size and SHA-256.
            std::string content = ReadFile(path);
            // A write-only file cannot be read back: a digest then proves one pass.
            if (flags == O_WRONLY && !c.withoutReading) {
                EXPECT_FALSE(digest) << c.name;
                continue;
            }
            ASSERT_TRUE(digest) << c.name << (flags == O_WRONLY ? " (write-only)" : "");
            EXPECT_EQ(digest->size, content.size()) << c.name;
            EXPECT_EQ(digest->sha256, digestOf(content)) << c.name;
        }
    }
    EXPECT_TRUE(RemoveTree(folder)) << folder;
}
