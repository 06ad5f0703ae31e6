// The repository under kill -9 and under concurrent processes: whatever
// server.ini names is there with the content its catalogue declared.
#include "nimrelay/nimrelay.h"

#include "catalogue.h"
#include "digest.h"
#include "index.h"
#include "source_builder.h"
#include "testsupport/wait.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nimrelay_test;

namespace {

// Contents by component version (as server.ini writes it) and file.
using Expected = std::map<std::string, std::map<std::string, std::string>>;

// Version r of the source: a large file whose name stays and whose content
// changes, and a small file whose name changes every other version.
SourceSpec _version_of(int r, size_t largeSize, Expected& expected)
{
    SourceSpec spec;
    std::string version = "1." + std::to_string(r) + ".0.0";
    std::string small = "packages/small_" + std::to_string(r % 2) + ".zip";
    spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 " + version +
                     " packages/large_0001.zip " + small + "\n";
    spec.files = {{"packages/large_0001.zip", std::string(largeSize, static_cast<char>('a' + r % 26))},
                  {small, "small of version " + std::to_string(r)}};
    spec.version = static_cast<uint64_t>(r);
    // Digests from every version made so far stay in expected, so a repository left at any earlier
    // version can still be checked.
    for (const auto& file : spec.files)
        expected[version][file.first] = nimrelay::digestOf(file.second);
    return spec;
}

// Every file that server.ini names holds its version's content.
void _expect_recorded_content(const std::string& repository, const Expected& expected)
{
    auto index = nimrelay::parseIndex(ReadFile(repository + "/server.ini"));
    ASSERT_TRUE(index);
    for (const nimrelay::IndexEntry& entry : *index) {
        // Only component entries are checked here; product entries are skipped.
        if (entry.product)
            continue;
        const NIM_Version& v = entry.entity.version;
        // Rebuilds the dotted version the way _version_of wrote it, so that it can key the
        // expected map.
        std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) +
                              "." + std::to_string(v.revision);
        auto files = expected.find(version);
        ASSERT_NE(files, expected.end()) << version;
        for (const std::string& file : entry.files) {
            ASSERT_TRUE(Exists(repository + "/" + file)) << file;
            // The part of the repository path after its first '/' is mapped back by sourceName and
            // prefixed with packages/. That gives the source name the digest was stored under. A
            // path without '/' is used whole, since npos + 1 is 0.
            std::string source = "packages/" + nimrelay::sourceName(file.substr(file.find('/') + 1));
            EXPECT_EQ(nimrelay::digestOf(ReadFile(repository + "/" + file)), files->second.at(source)) << file;
        }
    }
}

// The mirror the link names: its catalogue parses and every file in it has
// the catalogue's digest.
void _expect_consistent_mirror(const std::string& mirror)
{
    auto catalogue = nimrelay::parseCatalogue(ReadFile(mirror + "/catalogue.txt"));
    ASSERT_TRUE(catalogue) << mirror;
    // Files the catalogue lists but the mirror lacks are not counted against it; each file present
    // must match its digest.
    for (const nimrelay::OfferedProduct& product : catalogue->products)
        for (const nimrelay::OfferedComponent& component : product.components)
            for (const nimrelay::OfferedFile& file : component.files)
                if (Exists(mirror + "/" + file.path)) {
                    EXPECT_EQ(nimrelay::digestOf(ReadFile(mirror + "/" + file.path)), file.sha256) << file.path;
                }
}

// Nothing but what server.ini names and the one mirror the link names, and
// no unfinished commit.
void _expect_no_debris(const std::string& repository)
{
    auto index = nimrelay::parseIndex(ReadFile(repository + "/server.ini"));
    ASSERT_TRUE(index);
    std::vector<std::string> named;
    for (const nimrelay::IndexEntry& entry : *index)
        for (const std::string& file : entry.files)
            named.push_back(file.substr(file.find('/') + 1));
    std::sort(named.begin(), named.end());
    EXPECT_EQ(testsupport::ListDir(repository + "/packages"), named);
    std::vector<std::string> expected = {"nimrelay.lock", "packages", "server.ini", "sources.txt"};
    // The buffer is zeroed and readlink fills at most 255 of its bytes, so target always ends in a
    // NUL.
    char target[256] = {};
    ssize_t length = ::readlink((repository + "/mirror").c_str(), target, sizeof target - 1);
    // Without a mirror link the top level holds exactly the four names below. With one, it also
    // holds the link and the folder it points to, and that folder's contents are checked too.
    if (length > 0) {
        expected.insert(expected.begin(), {target, "mirror"});
        _expect_consistent_mirror(repository + "/" + target);
    }
    EXPECT_EQ(testsupport::ListDir(repository), expected);
}

// Forks and runs body in the child, which leaves through _exit with body's result, so no exit
// handlers or test-framework teardown run there. The parent gets the child's pid.
pid_t _start(const std::function<int()>& body)
{
    pid_t child = fork();
    if (child == 0)
        _exit(body());
    return child;
}

int _exit_status(pid_t child)
{
    int status = 0;
    waitpid(child, &status, 0);
    // A signal maps to 128 plus its number, as a shell reports it. A child killed by SIGKILL
    // therefore gives 137 and never passes as 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Processes : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Killing a process loses nothing that a flush would keep, so memory will do.
        m_root = MakeTempFolder("nimrelay_test_", "/dev/shm");
        m_repository = m_root + "/repo";
        trustOnly(m_root + "/trust", nullptr);
        // Every test here needs the library started; a status above zero means success.
        ASSERT_GT(NIMRELAY_Startup(0), 0);
    }
    void TearDown() override { EXPECT_TRUE(RemoveTree(m_root)) << m_root; }

    std::string m_root, m_repository;
};

}  // namespace

TEST_F(Processes, KillNineAtRandomMomentsLeavesAConsistentRepository)
{
    const std::string source = m_root + "/source";
    Expected expected;
    // The first full request is timed to bound the random kill moment below. 2 << 20 makes the
    // large file 2097152 bytes.
    writeSource(source, _version_of(1, 2 << 20, expected));
    auto begun = std::chrono::steady_clock::now();
    ASSERT_EQ(runRequest(m_repository, source, true), NIMRELAY_OK);
    auto length = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);

    // A fresh seed is drawn each run and printed through SCOPED_TRACE on failure, so a failing
    // kill schedule can be replayed.
    unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Each of rounds 2 to 21 brings a new version, so each killed child was in the middle of
    // replacing files of the version before.
    for (int round = 2; round < 22; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        writeSource(source, _version_of(round, 2 << 20, expected));
        pid_t child = _start([&] { return runRequest(m_repository, source, true) == NIMRELAY_OK ? 0 : 1; });
        // Sleeps from 0 up to the measured length in microseconds. The + 1 keeps the modulus
        // nonzero even when the first request took under a microsecond.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (length.count() + 1)));
        kill(child, SIGKILL);
        // Reaps the killed child, so the checks below run only once it is gone.
        _exit_status(child);
        // Right after the kill, before any repair, whatever server.ini names must already be
        // complete and correct.
        _expect_recorded_content(m_repository, expected);
        // The next operation finishes or discards what the killed one left.
        ASSERT_EQ(runRequest(m_repository, source, true), NIMRELAY_OK);
        _expect_recorded_content(m_repository, expected);
        _expect_no_debris(m_repository);
    }
}

TEST_F(Processes, ConcurrentDownloadersAndListersKeepEveryRecordTrue)
{
    Expected expected;
    const std::string sources[] = {m_root + "/a", m_root + "/b"};
    // The two sources hold versions 1 and 2, so requests that alternate between them keep
    // replacing each other's files.
    writeSource(sources[0], _version_of(1, 1 << 20, expected));
    writeSource(sources[1], _version_of(2, 1 << 20, expected));
    // The same repository carries over from the run with 3 downloaders to the run with 5.
    for (int downloaders : {3, 5}) {
        SCOPED_TRACE(std::to_string(downloaders) + " downloaders");
        std::vector<pid_t> children;
        for (int i = 0; i < downloaders; ++i)
            children.push_back(_start([&, i] {
                int failures = 0;
                for (int round = 0; round < 4; ++round)
                    failures += runRequest(m_repository, sources[(i + round) % 2], true) == NIMRELAY_OK ? 0 : 1;
                return failures;
            }));
        for (int i = 0; i < 2; ++i)
            children.push_back(_start([&, i] {
                int failures = 0;
                for (int round = 0; round < 8; ++round)
                    failures += runRequest(m_repository, sources[i], false) == NIMRELAY_OK ? 0 : 1;
                return failures;
            }));
        // Whenever the lock is free, the record is true.
        bool ended = testsupport::WaitUntil(
            [&] {
                bool running = false;
                for (pid_t child : children)
                    running = running || waitpid(child, nullptr, WNOHANG | WNOWAIT) == 0;
                int lock = open((m_repository + "/nimrelay.lock").c_str(), O_RDONLY | O_CLOEXEC);
                // LOCK_EX waits until no one holds the lock, so the record is read only while no
                // request can be changing it. Closing the descriptor releases the lock again.
                if (lock >= 0 && flock(lock, LOCK_EX) == 0 && Exists(m_repository + "/server.ini"))
                    _expect_recorded_content(m_repository, expected);
                if (lock >= 0)
                    close(lock);
                return !running;
            },
            120000, 5);
        EXPECT_TRUE(ended) << "the processes were still at work after two minutes";
        for (pid_t child : children) {
            // Children still running after the limit are killed so the reaping below cannot hang.
            // Their status is then 137, so they fail the check.
            if (!ended)
                kill(child, SIGKILL);
            EXPECT_EQ(_exit_status(child), 0);
        }
        _expect_recorded_content(m_repository, expected);
        _expect_no_debris(m_repository);
    }
}

TEST_F(Processes, ABusyRepositoryDelaysNoOtherAndTouchesNothing)
{
    Expected expected;
    const std::string source = m_root + "/source";
    // Files of 1000 bytes keep these requests quick.
    writeSource(source, _version_of(1, 1000, expected));
    ASSERT_EQ(runRequest(m_repository, source, true), NIMRELAY_OK);
    // The content of server.ini after version 1, kept to show that a refused request leaves it
    // untouched.
    const std::string serverIni = ReadFile(m_repository + "/server.ini");
    writeSource(source, _version_of(2, 1000, expected));

    // Another process holds the lock of this repository.
    int held = open((m_repository + "/nimrelay.lock").c_str(), O_RDONLY | O_CLOEXEC);
    // flock locks belong to open file descriptions. This open of the file therefore conflicts with
    // the separate open a request makes, even one made from this same process.
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(runRequest(m_repository, source, true, 0), NIMRELAY_E_BUSY);
    EXPECT_EQ(ReadFile(m_repository + "/server.ini"), serverIni);
    // Deleting the old shared semaphore file changes nothing for anyone.
    unlink("/dev/shm/sem.nimrelay");
    // A different repository has its own lock, so a request there succeeds while this one is held.
    EXPECT_EQ(runRequest(m_root + "/other", source, true, 0), NIMRELAY_OK);
    // A FIFO for server.ini in a third repository is refused at once and
    // delays nobody either.
    ASSERT_EQ(mkdir((m_root + "/third").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((m_root + "/third/server.ini").c_str(), 0644), 0);
    EXPECT_EQ(runRequest(m_root + "/third", source, true, 0), NIMRELAY_E_UNSAFE_REPOSITORY);
    // The third repository's refusal leaves nothing behind that stops the other from succeeding
    // again.
    EXPECT_EQ(runRequest(m_root + "/other", source, true, 0), NIMRELAY_OK);
    close(held);
    // Once the held descriptor is closed, the same request for version 2 succeeds.
    EXPECT_EQ(runRequest(m_repository, source, true, 0), NIMRELAY_OK);
}

TEST_F(Processes, AnotherUserIsNotRefusedBecauseOfFilesRootMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make the files and then drop to another user";
    Expected expected;
    const std::string source = m_root + "/source";
    writeSource(source, _version_of(1, 1000, expected));
    // This first request runs as root, so root makes the lock file and the stored files.
    ASSERT_EQ(runRequest(m_repository, source, true), NIMRELAY_OK);
    ASSERT_TRUE(Exists(m_repository + "/nimrelay.lock"));
    const std::string destination = m_root + "/out";
    ASSERT_EQ(mkdir(destination.c_str(), 0777), 0);
    // The mode is set again because mkdir's mode is reduced by the umask, and the other user must
    // be able to write here.
    ASSERT_EQ(chmod(destination.c_str(), 0777), 0);
    // The other user must be able to pass through m_root to reach both the repository and the
    // destination.
    ASSERT_EQ(chmod(m_root.c_str(), 0755), 0);
    pid_t child = _start([&] {
        // The group is changed before the user, because once setuid gives up root the process can
        // no longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return 2;
        NIMRELAY_Context* context = nullptr;
        std::wstring path = wide(m_repository), out = wide(destination);
        if (NIMRELAY_CreateContext(&context, path.c_str()) <= 0)
            return 3;
        // Matches the component of _version_of(1), version 1.1.0.0.
        NIMRELAY_EntityItem pattern{3, 4, 1, -1, -1, -1, {1, 1, 0, 0}};
        NIMRELAY_Status status = NIMRELAY_ExportComponent(context, &pattern, out.c_str());
        NIMRELAY_DestroyContext(context);
        // Any other status exits with 10 minus it, so a status of -4 exits with 14. That keeps it
        // apart from codes 2 and 3.
        return status == NIMRELAY_OK ? 0 : 10 - status;
    });
    EXPECT_EQ(_exit_status(child), 0);
    // Version 1's large file is 1000 bytes of 'a' + 1, which is 'b'.
    EXPECT_EQ(ReadFile(destination + "/large_0001.zip"), std::string(1000, 'b'));
}

TEST_F(Processes, FirstDownloadsIntoANewRepositoryNeverFail)
{
    Expected expected;
    const std::string source = m_root + "/source";
    writeSource(source, _version_of(1, 1000, expected));
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Two levels that do not exist yet, made by whichever process comes first.
        const std::string repository = m_root + "/new_" + std::to_string(round) + "/repo";
        // All three start at once on the same fresh path, so they race to create its folders and
        // first records, and every one must succeed.
        pid_t first = _start([&] { return runRequest(repository, source, true) == NIMRELAY_OK ? 0 : 1; });
        pid_t second = _start([&] { return runRequest(repository, source, true) == NIMRELAY_OK ? 0 : 1; });
        pid_t lister = _start([&] { return runRequest(repository, source, false) == NIMRELAY_OK ? 0 : 1; });
        ASSERT_EQ(_exit_status(first), 0);
        ASSERT_EQ(_exit_status(second), 0);
        ASSERT_EQ(_exit_status(lister), 0);
        _expect_recorded_content(repository, expected);
        _expect_no_debris(repository);
    }
}
