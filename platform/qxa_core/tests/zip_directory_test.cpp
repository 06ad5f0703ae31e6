#include <gtest/gtest.h>

#include <functional>

#include "test_support.h"
#include "zip_directory.h"

using namespace QxaCore::detail;
using testsupport::StoredZipBytes;

namespace {

// Two entries "a.lua" ("return 'a'") and "b/c.lua" ("return 'c'"): local
// headers at 0 and 45, the directory at 92 (two records of 51 and 53 bytes),
// the end record at 196.
const size_t kSecondHeader = 45, kDirectory = 92, kSecondRecord = 143, kEnd = 196;

std::string TwoEntries(const std::string& comment = "")
{
    return StoredZipBytes({{"a.lua", "return 'a'"}, {"b/c.lua", "return 'c'"}}, comment);
}

void Set16(std::string& bytes, size_t at, unsigned value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void Set32(std::string& bytes, size_t at, uint32_t value)
{
    Set16(bytes, at, value & 0xffff);
    Set16(bytes, at + 2, value >> 16);
}

const unsigned char* Bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Does what the archive cache does with a file, on bytes in memory.
bool Index(const std::string& file, ZipIndex& index)
{
    index.clear();
    size_t tail = std::min(file.size(), kTailSize);
    ZipDirectoryLocation where;
    if (!FindZipDirectory(Bytes(file) + file.size() - tail, tail, file.size(), EndRecordSearch::Tolerant, where))
        return false;
    return ParseZipDirectory(Bytes(file) + where.offset, static_cast<size_t>(where.size), where, index);
}

std::vector<std::string> Names(const ZipIndex& index)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < index.size(); ++i)
        names.push_back(index.NameAt(i));
    std::sort(names.begin(), names.end());
    return names;
}

struct HostileCase {
    const char* what;
    std::function<void(std::string&)> damage;
};

}  // namespace

TEST(ZipDirectory, LayoutOfTheTestArchiveIsAsAssumed)
{
    std::string zip = TwoEntries();
    ASSERT_EQ(zip.size(), kEnd + 22);
    EXPECT_EQ(zip.compare(kSecondHeader, 4, "PK\x03\x04"), 0);
    EXPECT_EQ(zip.compare(kDirectory, 4, "PK\x01\x02"), 0);
    EXPECT_EQ(zip.compare(kSecondRecord, 4, "PK\x01\x02"), 0);
    EXPECT_EQ(zip.compare(kEnd, 4, "PK\x05\x06"), 0);
    ZipIndex index;
    ASSERT_TRUE(Index(zip, index));
    EXPECT_EQ(Names(index), (std::vector<std::string>{"a.lua", "b/c.lua"}));
    ASSERT_NE(index.Find("b/c.lua"), nullptr);
    EXPECT_EQ(index.Find("b/c.lua")->headerOffset, kSecondHeader);
}

TEST(ZipDirectory, HostileArchivesAreRefusedWhole)
{
    const HostileCase cases[] = {
        {"truncated inside the end record", [](std::string& z) { z.resize(z.size() - 5); }},
        {"truncated inside the directory", [](std::string& z) { z.resize(kDirectory + 20); }},
        {"cut in front: offsets point past the data", [](std::string& z) { z.erase(0, 10); }},
        {"empty file", [](std::string& z) { z.clear(); }},
        {"directory offset past the end", [](std::string& z) { Set32(z, kEnd + 16, 0xffffff00); }},
        {"directory size reaching past the end record", [](std::string& z) { Set32(z, kEnd + 12, 200); }},
        {"directory shorter than its records", [](std::string& z) { Set32(z, kEnd + 12, 60); }},
        {"more entries declared than present", [](std::string& z) { Set16(z, kEnd + 8, 3), Set16(z, kEnd + 10, 3); }},
        {"fewer entries declared than present", [](std::string& z) { Set16(z, kEnd + 8, 1), Set16(z, kEnd + 10, 1); }},
        {"entry header offset inside the directory", [](std::string& z) { Set32(z, kSecondRecord + 42, kDirectory); }},
        {"entry header offset past the end", [](std::string& z) { Set32(z, kSecondRecord + 42, 0xfffffff0); }},
        {"two entries sharing one header", [](std::string& z) { Set32(z, kSecondRecord + 42, 0); }},
        {"entry overlapping the next", [](std::string& z) { Set32(z, kDirectory + 20, 20); }},
        {"huge declared compressed size", [](std::string& z) { Set32(z, kDirectory + 20, 0xfffffff0); }},
        {"name length running past the directory", [](std::string& z) { Set16(z, kSecondRecord + 28, 500); }},
        {"bad directory record signature", [](std::string& z) { z[kSecondRecord + 2] = 'X'; }},
        {"zip64 marker without a zip64 record",
         [](std::string& z) { Set16(z, kEnd + 8, 0xffff), Set16(z, kEnd + 10, 0xffff); }},
        {"split archive", [](std::string& z) { Set16(z, kEnd + 4, 1); }},
        {"comment length past the end", [](std::string& z) { Set16(z, kEnd + 20, 40); }},
    };
    for (const HostileCase& c : cases) {
        std::string zip = TwoEntries();
        c.damage(zip);
        ZipIndex index;
        EXPECT_FALSE(Index(zip, index)) << c.what;
        EXPECT_TRUE(index.empty()) << c.what;
    }
}

TEST(ZipDirectory, FakeEndRecordsInTheCommentArePassedOver)
{
    std::string fakeEnd = std::string("PK\x05\x06", 4) + std::string(18, '\x7f');
    // A well-formed end record naming the first directory record only.
    std::string pointingHome("PK\x05\x06\0\0\0\0\x01\0\x01\0\x33\0\0\0\x5c\0\0\0\0\0", 22);
    for (const std::string& comment :
         {fakeEnd, fakeEnd + "trailing text", "text " + pointingHome, pointingHome + fakeEnd}) {
        ZipIndex index;
        ASSERT_TRUE(Index(TwoEntries(comment), index)) << comment.size();
        EXPECT_EQ(Names(index), (std::vector<std::string>{"a.lua", "b/c.lua"}));
    }
}

// Plugin packages take only the last end record that ends the file; the
// loader passes over one that does not fit and takes one inside trailing
// bytes too.
TEST(ZipDirectory, StrictAndTolerantEndRecordSearches)
{
    // An end record with nonsense fields whose (empty) comment ends the file.
    std::string fakeEnd = std::string("PK\x05\x06", 4) + std::string(16, '\x7f') + std::string(2, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        bool strict, tolerant;
    };
    const Case cases[] = {
        {"plain archive", TwoEntries(), true, true},
        {"comment ending in a record that does not fit", TwoEntries(fakeEnd), false, true},
        {"comment holding such a record, then text", TwoEntries(fakeEnd + "text"), true, true},
        {"bytes after the end record", TwoEntries() + "trailing", false, true},
        {"no end record", TwoEntries().substr(0, kEnd), false, false},
        {"split archive",
         [] {
             std::string z = TwoEntries();
             Set16(z, kEnd + 4, 1);
             return z;
         }(),
         false, false},
    };
    for (const Case& c : cases) {
        const std::string& z = c.bytes;
        size_t tail = std::min(z.size(), kTailSize);
        for (EndRecordSearch search : {EndRecordSearch::Strict, EndRecordSearch::Tolerant}) {
            ZipDirectoryLocation where;
            bool found = FindZipDirectory(Bytes(z) + z.size() - tail, tail, z.size(), search, where);
            bool strict = search == EndRecordSearch::Strict;
            EXPECT_EQ(found, strict ? c.strict : c.tolerant) << c.what << (strict ? " (strict)" : " (tolerant)");
            if (found) {
                EXPECT_EQ(where.offset, kDirectory) << c.what;
                EXPECT_EQ(where.entries, 2u) << c.what;
            }
        }
    }
}

TEST(ZipDirectory, NamesAreIndexedAsTheLoaderLooksThemUp)
{
    std::string zip = StoredZipBytes(
        {{"./x.lua", "1"}, {"/y.lua", "2"}, {"dir/", ""}, {"x.lua", "shadowed"}, {"..", ""}, {"deep/er/z.lua", "3"}});
    ZipIndex index;
    ASSERT_TRUE(Index(zip, index));
    EXPECT_EQ(Names(index), (std::vector<std::string>{"deep/er/z.lua", "x.lua", "y.lua"}));
    ASSERT_NE(index.Find("x.lua"), nullptr);
    EXPECT_EQ(index.Find("x.lua")->size, 1u);  // the first of two equal names
    EXPECT_EQ(index.Find("dir/"), nullptr);
    EXPECT_EQ(index.Find("z.lua"), nullptr);
}

TEST(ZipDirectory, EntriesUnpackOrSayWhatIsWrong)
{
    struct Case {
        const char* what;
        std::function<void(std::string& file, ZipEntryInfo& info)> damage;
        const char* error;  // nullptr: unpacks to "return 'c'"
    };
    const Case cases[] = {
        {"intact", [](std::string&, ZipEntryInfo&) {}, nullptr},
        {"huge declared size", [](std::string&, ZipEntryInfo& i) { i.size = i.compressedSize = 0xfffffff0; },
         "entry size out of range"},
        {"checksum mismatch", [](std::string& z, ZipEntryInfo&) { z[kSecondHeader + 37 + 8] = 'x'; },
         "damaged entry (bad checksum)"},
        {"no local header", [](std::string& z, ZipEntryInfo&) { z[kSecondHeader + 3] = 9; },
         "damaged entry (no local header)"},
        {"local name running past the data", [](std::string& z, ZipEntryInfo&) { Set16(z, kSecondHeader + 26, 9000); },
         "damaged entry (truncated)"},
        {"stored with two lengths", [](std::string&, ZipEntryInfo& i) { i.size = 5; },
         "damaged entry (declared size does not fit its data)"},
        {"deflate declaring more than it can expand",
         [](std::string&, ZipEntryInfo& i) { i.method = 8, i.size = 20000; },
         "damaged entry (declared size does not fit its data)"},
        {"unknown method", [](std::string&, ZipEntryInfo& i) { i.method = 99; }, "unsupported compression method 99"},
        {"deflate of garbage", [](std::string&, ZipEntryInfo& i) { i.method = 8; }, "damaged entry (cannot unpack)"},
    };
    for (const Case& c : cases) {
        std::string zip = TwoEntries();
        ZipIndex index;
        ASSERT_TRUE(Index(zip, index));
        ASSERT_NE(index.Find("b/c.lua"), nullptr);
        ZipEntryInfo info = *index.Find("b/c.lua");
        c.damage(zip, info);
        std::string data, error;
        size_t needed = 0;
        size_t got = zip.size() - static_cast<size_t>(info.headerOffset);
        bool ok = UnpackZipEntry(Bytes(zip) + info.headerOffset, got, info, data, error, needed);
        if (!c.error) {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            EXPECT_EQ(data, "return 'c'") << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
        }
    }
}

TEST(ZipDirectory, ShortReadAsksForTheRest)
{
    std::string zip = TwoEntries();
    ZipIndex index;
    ASSERT_TRUE(Index(zip, index));
    ASSERT_NE(index.Find("a.lua"), nullptr);
    const ZipEntryInfo& info = *index.Find("a.lua");
    std::string data, error;
    size_t needed = 0;
    EXPECT_FALSE(UnpackZipEntry(Bytes(zip), 36, info, data, error, needed));
    EXPECT_EQ(needed, 45u);
    EXPECT_TRUE(UnpackZipEntry(Bytes(zip), needed, info, data, error, needed)) << error;
    EXPECT_EQ(data, "return 'a'");
    EXPECT_GE(EntryReadSize(info), 45u);
}

TEST(ZipDirectory, IndexFindsEveryNameAndKeepsTheFirstOfTwo)
{
    ZipIndex index;
    EXPECT_EQ(index.Find("m0.lua"), nullptr);
    // Grows past what was reserved, so the table is rebuilt on the way.
    index.Reserve(2, 0);
    for (uint64_t i = 0; i < 300; ++i) {
        ZipEntryInfo info;
        info.headerOffset = i;
        std::string name = "m" + std::to_string(i % 200) + ".lua";
        index.NameBuffer() += name;
        EXPECT_EQ(index.AddLastName(name.size(), info), i < 200) << name;
    }
    EXPECT_EQ(index.size(), 200u);
    // The repeated names were taken back.
    EXPECT_EQ(index.NameBuffer().size(), 10u * 6 + 90 * 7 + 100 * 8);
    for (uint64_t i = 0; i < 200; ++i) {
        const ZipEntryInfo* info = index.Find("m" + std::to_string(i) + ".lua");
        ASSERT_NE(info, nullptr) << i;
        EXPECT_EQ(info->headerOffset, i);
        EXPECT_EQ(index.NameAt(i), "m" + std::to_string(i) + ".lua");
    }
    EXPECT_EQ(index.Find("m200.lua"), nullptr);
    EXPECT_EQ(index.Find("m1.lu"), nullptr);
    index.clear();
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.Find("m1.lua"), nullptr);
}
