#include "nimrelay/nimrelay.h"

#include "digest.h"
#include "source_builder.h"
#include "stored_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace nimrelay_test;

namespace {

// A copy of one event as _record saw it. hasMessage tells whether a message came with it; without
// one, total and finished stay 0.
struct Event {
    int type;
    bool hasMessage;
    std::string information;
    uint64_t total, finished;
};

int _record(int type, const NIMRELAY_EventMessage* message, void* user)
{
    Event event{type, message != nullptr, "", 0, 0};
    if (message) {
        // Each wide character is narrowed by a plain cast, which keeps ASCII names such as package
        // paths intact.
        if (message->information)
            for (const wchar_t* p = message->information; *p; ++p)
                event.information.push_back(static_cast<char>(*p));
        event.total = message->total;
        event.finished = message->finished;
    }
    // user is the std::vector<Event> given at subscription, so events are kept in the order they
    // arrive.
    static_cast<std::vector<Event>*>(user)->push_back(event);
    return 1;
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = MakeTempFolder("nimrelay_test_");
        m_source = m_root + "/source";
        m_repository = m_root + "/repo";
        trustOnly(m_root + "/trust", nullptr);
        // One product and two components: the pattern has one 70000-byte file, and the engine has
        // two 8-byte files. The engine's type is written in hex here.
        m_spec.catalogue = "product 1 100 -1 -1 -1 -1 5.0.0.0\n"
                           "component 3 4 1 -1 -1 -1 1.5000.0.0 packages/pattern_0001.zip\n"
                           "component 2 0x48000202 -1 -1 -1 -1 9.7500.1005.0 packages/engine_a.zip "
                           "packages/engine_b.zip\n";
        m_spec.files = {{"packages/pattern_0001.zip", std::string(70000, 'p')},
                        {"packages/engine_a.zip", "engine-a"},
                        {"packages/engine_b.zip", "engine-b"}};
        writeSource(m_source, m_spec);
        ASSERT_GT(NIMRELAY_Startup(0), 0);
        std::wstring path = wide(m_repository);
        ASSERT_GT(NIMRELAY_CreateContext(&m_context, path.c_str()), 0);
        // m_url is a member because m_sources[0].url points into its buffer. It must stay alive
        // and unchanged for as long as the source is used.
        m_url = wide("file://" + m_source);
        m_sources[0].url = &m_url[0];
        m_product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
    }

    void TearDown() override
    {
        // The context is destroyed before the temporary tree it points into is removed.
        NIMRELAY_DestroyContext(m_context);
        EXPECT_TRUE(RemoveTree(m_root)) << m_root;
    }

    std::string m_root, m_source, m_repository;
    SourceSpec m_spec;
    std::wstring m_url;
    NIMRELAY_Source m_sources[1] = {};
    NIMRELAY_Product m_product = {};
    NIMRELAY_Context* m_context = nullptr;
};

}  // namespace

TEST_F(Relay, InformationListsTheProductAndItsComponents)
{
    NIMRELAY_Information* information = nullptr;
    ASSERT_GT(NIMRELAY_GetInformation(m_context, &m_product, 1, m_sources, 1, &information), 0);
    ASSERT_EQ(information->productCount, 1);
    const NIMRELAY_Product& product = information->products[0];
    EXPECT_EQ(product.entity.version.major, 5u);
    ASSERT_EQ(product.componentCount, 2);
    EXPECT_EQ(product.components[1].version.minor, 7500u);
    NIMRELAY_DestroyData(information);
    // Listing alone writes no server.ini.
    EXPECT_FALSE(Exists(m_repository + "/server.ini"));
}

TEST_F(Relay, DuplicateCopiesPackagesRecordsThemAndReportsProgress)
{
    std::vector<Event> events;
    // Subscribes _record to every event type from 0 up to NIMRELAY_EVENT_COUNT.
    for (int type = 0; type < NIMRELAY_EVENT_COUNT; ++type)
        NIMRELAY_SubscribeEvent(m_context, type, _record, &events);
    NIMRELAY_Information* information = nullptr;
    ASSERT_GT(NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information), 0);
    ASSERT_NE(information, nullptr);
    EXPECT_EQ(information->products[0].componentCount, 2);
    NIMRELAY_DestroyData(information);

    EXPECT_EQ(ReadFile(m_repository + "/packages/pattern_0001.zip"), std::string(70000, 'p'));
    EXPECT_EQ(ReadFile(m_repository + "/packages/engine_b.zip"), "engine-b");
    // server.ini groups components by section and writes the engine's type 0x48000202 in decimal
    // as 1207960066. The product comes last, under All_Product.
    EXPECT_EQ(ReadFile(m_repository + "/server.ini"),
              "[PATTERN]\n3,4,1,-1,-1,-1=1.5000.0.0 packages/pattern_0001.zip\n\n"
              "[ENGINE]\n2,1207960066,-1,-1,-1,-1=9.7500.1005.0 packages/engine_a.zip packages/engine_b.zip\n\n"
              "[All_Product]\n1,100,-1,-1,-1,-1=5.0.0.0\n\n");

    // The sum of all three files: 70000 bytes of pattern plus "engine-a" and "engine-b" at 8 bytes
    // each, 70016 in all.
    const uint64_t total = 70000 + 8 + 8;
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().type, NIMRELAY_EVENT_DOWNLOADBEGIN);
    EXPECT_EQ(events.front().total, total);
    EXPECT_EQ(events.back().type, NIMRELAY_EVENT_DOWNLOADEND);
    EXPECT_EQ(events.back().finished, total);
    std::vector<std::string> downloaded;
    uint64_t lastFinished = 0;
    int progress = 0;
    for (const Event& event : events) {
        if (event.type == NIMRELAY_EVENT_DOWNLOAD)
            downloaded.push_back(event.information);
        if (event.type == NIMRELAY_EVENT_PROGRESS) {
            ++progress;
            EXPECT_EQ(event.total, total);
            // Each progress event must report more finished bytes than the one before it, against
            // the same total.
            EXPECT_GT(event.finished, lastFinished);
            lastFinished = event.finished;
        }
    }
    EXPECT_GE(progress, 4);  // the pattern takes two chunks
    // There is one download event per file, in catalogue order.
    EXPECT_EQ(downloaded, (std::vector<std::string>{"packages/pattern_0001.zip", "packages/engine_a.zip",
                                                    "packages/engine_b.zip"}));
}

// A download reads again only the stored files whose identity changed since
// one verified them, unless it is told to verify every file.
TEST_F(Relay, StoredFilesAreReadAgainOnlyWhenChangedOrWhenAFullVerifyIsAsked)
{
    NIMRELAY_Information* information = nullptr;
    auto duplicate = [&] {
        NIMRELAY_Status status = NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information);
        NIMRELAY_DestroyData(information);
        return status;
    };
    const std::string record = m_repository + "/identities.txt";
    ASSERT_GT(duplicate(), 0);
    EXPECT_FALSE(testsupport::FileExists(record));  // files just written are not recorded yet
    // Once the files have settled, the next download records them.
    ::sleep(3);
    ASSERT_GT(duplicate(), 0);
    const std::string text = ReadFile(record);
    // Each recorded file's name follows a space at the end of its line.
    for (const char* name : {" pattern_0001.zip\n", " engine_a.zip\n", " engine_b.zip\n"})
        EXPECT_NE(text.find(name), std::string::npos) << name << " in " << text;

    // A file changed in place (same size) has a new change time: it is read and fetched again.
    // server.ini's files of the engine, as the repository holds them now.
    auto engineFiles = [&] {
        // Reads the engine line of server.ini, skips the version after '=' and takes the two file
        // names. The check thus follows whatever names server.ini gives the engine's files.
        const std::string index = ReadFile(m_repository + "/server.ini");
        const size_t line = index.find("2,1207960066,");
        std::istringstream words(
            index.substr(index.find('=', line) + 1, index.find('\n', line) - index.find('=', line)));
        std::string version, a, b;
        words >> version >> a >> b;
        return ReadFile(m_repository + "/" + a) + "|" + ReadFile(m_repository + "/" + b);
    };
    // The new content has the same 8 bytes' size, so only the change time shows the file changed.
    // The download puts the source's bytes back.
    WriteFile(m_repository + "/packages/engine_a.zip", "ENGINE-A");
    ASSERT_GT(duplicate(), 0);
    EXPECT_EQ(engineFiles(), "engine-a|engine-b");

    // A record that vouches for a file as it is now is believed...
    const std::string engineB = m_repository + "/packages/engine_b.zip";
    // engine_b gets wrong content of the same size, and its current identity is then recorded with
    // the digest of the right content. A believed record therefore leaves ENGINE-B in place.
    WriteFile(engineB, "ENGINE-B");
    struct stat info;
    ASSERT_EQ(::stat(engineB.c_str(), &info), 0);
    const nimrelay::FileIdentity id = nimrelay::identityOf(info);
    // The record is a header line, then one line per file: device, inode, size, modification and
    // change times in nanoseconds, digest and name.
    WriteFile(record, "nimrelay identities 1\n" + std::to_string(id.device) + " " + std::to_string(id.inode) + " " +
                          std::to_string(id.size) + " " + std::to_string(id.modifiedNs) + " " +
                          std::to_string(id.changedNs) + " " + nimrelay::digestOf("engine-b") + " engine_b.zip\n");
    ASSERT_GT(duplicate(), 0);
    EXPECT_EQ(engineFiles(), "engine-a|ENGINE-B");
    // ...but not by a full verify, which reads every file.
    ASSERT_GT(NIMRELAY_SetOption(m_context, NIMRELAY_OPTION_FULL_VERIFY, 1), 0);
    ASSERT_GT(duplicate(), 0);
    EXPECT_EQ(engineFiles(), "engine-a|engine-b");
}

// A download that finds nothing to do records the repository as it left it;
// the next one with the same request answers from that record, with the same
// events and without rewriting anything, until something changed.
TEST_F(Relay, AnUpToDateRepositoryIsAnsweredFromItsSettledRecordUntilSomethingChanges)
{
    std::vector<Event> events;
    for (int type = 0; type < NIMRELAY_EVENT_COUNT; ++type)
        NIMRELAY_SubscribeEvent(m_context, type, _record, &events);
    auto duplicate = [&] {
        events.clear();
        NIMRELAY_Information* information = nullptr;
        NIMRELAY_Status status = NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information);
        NIMRELAY_DestroyData(information);
        return status;
    };
    // server.ini is replaced by every full check, and only by one.
    auto indexInode = [&] {
        struct stat info;
        // Returns 0 when server.ini is missing, which answeredFromRecord treats as not answered.
        return ::stat((m_repository + "/server.ini").c_str(), &info) == 0 ? info.st_ino : 0;
    };
    auto answeredFromRecord = [&] {
        const ino_t before = indexInode();
        // A request counts as answered from the record when it succeeds and server.ini is still
        // the same inode, so it was not replaced.
        return duplicate() > 0 && before != 0 && indexInode() == before;
    };
    const std::string record = m_repository + "/settled.txt";
    ASSERT_GT(duplicate(), 0);
    ASSERT_GT(duplicate(), 0);
    EXPECT_FALSE(Exists(record));  // its files have not settled yet
    ::sleep(3);
    ASSERT_GT(duplicate(), 0);
    ASSERT_TRUE(Exists(record));
    // The events of the full check that wrote the record, kept to compare with an answer from the
    // record.
    const std::vector<Event> checked = events;
    EXPECT_TRUE(answeredFromRecord());
    // The answer from the record must repeat those events field by field: type, information, total
    // and finished.
    ASSERT_EQ(events.size(), checked.size());
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].type, checked[i].type) << i;
        EXPECT_EQ(events[i].information, checked[i].information) << i;
        EXPECT_EQ(events[i].total, checked[i].total) << i;
        EXPECT_EQ(events[i].finished, checked[i].finished) << i;
    }

    // A stored file changed in place is noticed and fetched again.
    WriteFile(m_repository + "/packages/engine_b.zip", "ENGINE-B");
    EXPECT_FALSE(answeredFromRecord());
    const std::string index = ReadFile(m_repository + "/server.ini");
    const size_t line = index.find("2,1207960066,");
    std::istringstream words(index.substr(index.find('=', line) + 1, index.find('\n', line) - index.find('=', line)));
    std::string version, a, b;
    words >> version >> a >> b;
    // The engine's second file, under the name server.ini now gives it, holds the source's bytes
    // again.
    EXPECT_EQ(ReadFile(m_repository + "/" + b), "engine-b");
    // The mirror's catalogue removed is noticed and put back.
    ASSERT_GT(duplicate(), 0);  // the file goes back to its own name
    ::sleep(3);
    ASSERT_GT(duplicate(), 0);
    EXPECT_TRUE(answeredFromRecord());
    ASSERT_TRUE(Exists(m_repository + "/mirror/catalogue.txt"));
    ASSERT_EQ(::unlink((m_repository + "/mirror/catalogue.txt").c_str()), 0);
    EXPECT_FALSE(answeredFromRecord());
    EXPECT_TRUE(Exists(m_repository + "/mirror/catalogue.txt"));
    // A full verify always checks every file.
    ASSERT_GT(NIMRELAY_SetOption(m_context, NIMRELAY_OPTION_FULL_VERIFY, 1), 0);
    EXPECT_FALSE(answeredFromRecord());
    // Full verify is turned off again, so the checks below can be answered from the record.
    ASSERT_GT(NIMRELAY_SetOption(m_context, NIMRELAY_OPTION_FULL_VERIFY, 0), 0);
    // Another catalogue is another request.
    m_spec.catalogue =
        "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.6000.0.0 packages/pattern_0002.zip\n";
    m_spec.files = {{"packages/pattern_0002.zip", "newer"}};
    m_spec.version = 2;
    writeSource(m_source, m_spec);
    // The new catalogue is a different request, so it gets a full check and fetches
    // pattern_0002.zip.
    EXPECT_FALSE(answeredFromRecord());
    EXPECT_EQ(ReadFile(m_repository + "/packages/pattern_0002.zip"), "newer");
}

TEST_F(Relay, ANewerComponentReplacesTheOldPackage)
{
    NIMRELAY_Information* information = nullptr;
    ASSERT_GT(NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information), 0);
    NIMRELAY_DestroyData(information);
    m_spec.catalogue =
        "product 1 100 -1 -1 -1 -1 5.0.0.0\ncomponent 3 4 1 -1 -1 -1 1.6000.0.0 packages/pattern_0002.zip\n";
    m_spec.files = {{"packages/pattern_0002.zip", "newer"}};
    m_spec.version = 2;
    writeSource(m_source, m_spec);
    std::vector<Event> events;
    // Subscribing to REMOVEBEGIN only after the first duplicate means only removals made by the
    // second one are counted.
    NIMRELAY_SubscribeEvent(m_context, NIMRELAY_EVENT_REMOVEBEGIN, _record, &events);
    ASSERT_GT(NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information), 0);
    NIMRELAY_DestroyData(information);
    EXPECT_FALSE(Exists(m_repository + "/packages/pattern_0001.zip"));
    EXPECT_EQ(ReadFile(m_repository + "/packages/pattern_0002.zip"), "newer");
    // Exactly one removal is announced, and it names the old pattern file.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].information, "packages/pattern_0001.zip");
}

TEST_F(Relay, ExportCopiesAComponentsFiles)
{
    NIMRELAY_Information* information = nullptr;
    ASSERT_GT(NIMRELAY_Duplicate(m_context, &m_product, 1, m_sources, 1, &information), 0);
    NIMRELAY_DestroyData(information);
    // Matches the engine component as the source catalogue offers it, version 9.7500.1005.0.
    NIMRELAY_EntityItem engine{2, 0x48000202, -1, -1, -1, -1, {9, 7500, 1005, 0}};
    std::wstring destination = wide(m_root + "/out/engine");
    // out/engine does not exist beforehand. The files land there under their own names, without
    // the packages/ prefix.
    ASSERT_GT(NIMRELAY_ExportComponent(m_context, &engine, destination.c_str()), 0);
    EXPECT_EQ(ReadFile(m_root + "/out/engine/engine_a.zip"), "engine-a");
    EXPECT_EQ(ReadFile(m_root + "/out/engine/engine_b.zip"), "engine-b");
    // No stored component has build 1006, so this export is refused.
    engine.version.build = 1006;
    EXPECT_EQ(NIMRELAY_ExportComponent(m_context, &engine, destination.c_str()), NIMRELAY_E_NOT_IN_REPOSITORY);
}

TEST_F(Relay, FailuresComeBackAsStatuses)
{
    NIMRELAY_Information* information = nullptr;
    EXPECT_EQ(NIMRELAY_GetInformation(m_context, &m_product, 1, nullptr, 0, &information), NIMRELAY_E_NO_SOURCE);
    // A zeroed source has no URL.
    NIMRELAY_Source empty[1] = {};
    EXPECT_EQ(NIMRELAY_GetInformation(m_context, &m_product, 1, empty, 1, &information), NIMRELAY_E_SOURCE_LOCATION);
    NIMRELAY_Product missing = m_product;
    // The catalogue offers no product of type 101.
    missing.entity.type = 101;
    EXPECT_EQ(NIMRELAY_Duplicate(m_context, &missing, 1, m_sources, 1, &information), NIMRELAY_E_NOT_OFFERED);
    std::wstring noCatalogue = wide(m_root);
    NIMRELAY_Source bare[1] = {{&noCatalogue[0], 0, 0, nullptr}};
    EXPECT_EQ(NIMRELAY_GetInformation(m_context, &m_product, 1, bare, 1, &information), NIMRELAY_E_CATALOGUE);
    // A failed call leaves information null.
    EXPECT_EQ(information, nullptr);
    // Asking for nothing with no source is not an error: the call succeeds with zero products.
    ASSERT_GT(NIMRELAY_Duplicate(m_context, nullptr, 0, nullptr, 0, &information), 0);
    EXPECT_EQ(information->productCount, 0);
    NIMRELAY_DestroyData(information);

    // Shutdown succeeds once. A second shutdown and any new context then fail until the library
    // starts again.
    ASSERT_GT(NIMRELAY_Shutdown(), 0);
    EXPECT_EQ(NIMRELAY_Shutdown(), NIMRELAY_E_NOT_STARTED);
    NIMRELAY_Context* other = nullptr;
    std::wstring path = wide(m_repository);
    EXPECT_EQ(NIMRELAY_CreateContext(&other, path.c_str()), NIMRELAY_E_NOT_STARTED);
    // The library is started again so that TearDown destroys the context while it runs.
    ASSERT_GT(NIMRELAY_Startup(0), 0);
}

TEST_F(Relay, AContextGivesBackTheOptionsItWasGiven)
{
    struct Case {
        int id;
        long value;
    };
    // Each option gets a value at an edge: a negative bandwidth, zero, the largest 32-bit value,
    // and an id the relay makes no use of.
    const Case cases[] = {
        {NIMRELAY_OPTION_MAX_BANDWIDTH, -5},
        {NIMRELAY_OPTION_HTTPS_LEVEL, 2},
        {NIMRELAY_OPTION_LOCK_WAIT_MS, 0},
        {NIMRELAY_OPTION_KEEP_COUNT, 2147483647L},
        {77, 1},  // no use to the relay, kept all the same
    };
    long value = 0;
    // A fresh context has none of these set, so each get fails.
    for (const Case& c : cases)
        EXPECT_EQ(NIMRELAY_GetOption(m_context, c.id, &value), NIMRELAY_E_FAILED) << c.id;
    // The later value wins.
    for (const Case& c : cases)
        ASSERT_GT(NIMRELAY_SetOption(m_context, c.id, c.value - 1), 0);
    for (const Case& c : cases)
        ASSERT_GT(NIMRELAY_SetOption(m_context, c.id, c.value), 0);
    for (const Case& c : cases) {
        // value is reset each time, so a get that wrote nothing would show.
        value = 12345;
        EXPECT_EQ(NIMRELAY_GetOption(m_context, c.id, &value), NIMRELAY_OK) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    // MAX_MERGE was never set on this context.
    EXPECT_EQ(NIMRELAY_GetOption(m_context, NIMRELAY_OPTION_MAX_MERGE, &value), NIMRELAY_E_FAILED);
    EXPECT_EQ(NIMRELAY_GetOption(nullptr, NIMRELAY_OPTION_HTTPS_LEVEL, &value), NIMRELAY_E_ARGUMENT);
    EXPECT_EQ(NIMRELAY_GetOption(m_context, NIMRELAY_OPTION_HTTPS_LEVEL, nullptr), NIMRELAY_E_ARGUMENT);
}

TEST_F(Relay, AContextGivesBackTextOptionsCutToTheBuffer)
{
    const int id = NIMRELAY_OPTION_FILE_TYPE_BLACKLIST;
    wchar_t buffer[8] = {L'x'};
    EXPECT_EQ(NIMRELAY_GetStringOption(m_context, id, buffer, 8), NIMRELAY_E_FAILED);
    ASSERT_GT(NIMRELAY_SetStringOption(m_context, id, L"old"), 0);
    ASSERT_GT(NIMRELAY_SetStringOption(m_context, id, L"exe;dll"), 0);
    struct Case {
        size_t size;
        const wchar_t* expected;
    };
    // Sizes count characters including the terminator: 8 holds all 7 of exe;dll plus the NUL, 5
    // holds exe; and 1 holds only the NUL.
    const Case cases[] = {{8, L"exe;dll"}, {5, L"exe;"}, {1, L""}};
    for (const Case& c : cases) {
        // The buffer is refilled with 'x' each time, so a result left without a terminator would
        // show in the comparison.
        std::fill(std::begin(buffer), std::end(buffer), L'x');
        EXPECT_EQ(NIMRELAY_GetStringOption(m_context, id, buffer, c.size), NIMRELAY_OK);
        EXPECT_EQ(std::wstring(buffer), c.expected) << c.size;
    }
    // Numbers and texts are kept apart.
    long value = 0;
    EXPECT_EQ(NIMRELAY_GetOption(m_context, id, &value), NIMRELAY_E_FAILED);
    // A zero size, a null buffer and a null context are each argument errors.
    EXPECT_EQ(NIMRELAY_GetStringOption(m_context, id, buffer, 0), NIMRELAY_E_ARGUMENT);
    EXPECT_EQ(NIMRELAY_GetStringOption(m_context, id, nullptr, 8), NIMRELAY_E_ARGUMENT);
    EXPECT_EQ(NIMRELAY_GetStringOption(nullptr, id, buffer, 8), NIMRELAY_E_ARGUMENT);
}

TEST(RelayStatus, EveryStatusHasAShortMessage)
{
    // Every status from -40 to 3 must have a message. The buffer is prefilled with 'x', so a
    // message left without a terminator would measure NIMRELAY_MESSAGE_SIZE.
    for (int status = -40; status <= 3; ++status) {
        wchar_t buffer[NIMRELAY_MESSAGE_SIZE];
        std::fill(std::begin(buffer), std::end(buffer), L'x');
        NIMRELAY_GetStatusMessage(buffer, status);
        size_t length = wcsnlen(buffer, NIMRELAY_MESSAGE_SIZE);
        EXPECT_GT(length, 0u);
        // At most 63 characters come before the terminator.
        EXPECT_LE(length, 63u) << status;
    }
}
