/*
 * Tests the zip reading in QxaCore::detail on archives built in memory: FindZipDirectory locates
 * the central directory from the file's tail, ParseZipDirectory turns it into a ZipIndex of names
 * and entry info, UnpackZipEntry extracts one entry from the bytes at its local header, and
 * ReadZipIndex does the locating and parsing through a read callback. Helpers build stored
 * archives, patch their little-endian header fields at fixed offsets, and mimic the archive cache
 * both on whole bytes and through counted reads, so the tests can check that both paths agree and
 * that damaged archives are refused whole.
 */
#include <gtest/gtest.h>

#include <cstring>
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

std::string _two_entries(const std::string& comment = "")
{
    return StoredZipBytes({{"a.lua", "return 'a'"}, {"b/c.lua", "return 'c'"}}, comment);
}

// Writes value little-endian at at, as zip header fields are stored; _set32 and _set64 build on
// it, low half first.
void _set16(std::string& bytes, size_t at, unsigned value)
{
    bytes[at] = static_cast<char>(value & 0xff);
    bytes[at + 1] = static_cast<char>((value >> 8) & 0xff);
}

void _set32(std::string& bytes, size_t at, uint32_t value)
{
    _set16(bytes, at, value & 0xffff);
    _set16(bytes, at + 2, value >> 16);
}

void _set64(std::string& bytes, size_t at, uint64_t value)
{
    _set32(bytes, at, static_cast<uint32_t>(value));
    _set32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}

// An end record naming a directory of `entries` records, followed by a
// comment of `commentLength` bytes.
std::string _end_record(unsigned entries, uint32_t size, uint32_t offset, unsigned commentLength)
{
    // The 22-byte end record: signature, disk numbers left zero, entry counts on this disk and in
    // total at 8 and 10, directory size at 12, its offset at 16 and comment length at 20.
    std::string end(22, '\0');
    _set32(end, 0, 0x06054b50);
    _set16(end, 8, entries);
    _set16(end, 10, entries);
    _set32(end, 12, size);
    _set32(end, 16, offset);
    _set16(end, 20, commentLength);
    return end;
}

// _two_entries with zip64 end records in front of the end record, which leaves
// its fields to them.
std::string _two_entries_zip64(const std::string& comment)
{
    std::string zip = _two_entries(comment);
    // The 56-byte zip64 record gives its own size less 12 bytes (44), entry counts at 24 and 32,
    // directory size 104 (196 - 92) at 40 and offset 92 at 48; the 20-byte locator points at
    // offset 196, where the record is inserted, and counts one disk.
    std::string record64(56, '\0'), locator(20, '\0');
    _set32(record64, 0, 0x06064b50);
    _set64(record64, 4, 44);
    _set64(record64, 24, 2);
    _set64(record64, 32, 2);
    _set64(record64, 40, kEnd - kDirectory);
    _set64(record64, 48, kDirectory);
    _set32(locator, 0, 0x07064b50);
    _set64(locator, 8, kEnd);
    _set32(locator, 16, 1);
    // The all-ones values mark each field of the end record as held by the zip64 record.
    _set16(zip, kEnd + 8, 0xffff);
    _set16(zip, kEnd + 10, 0xffff);
    _set32(zip, kEnd + 12, 0xffffffff);
    _set32(zip, kEnd + 16, 0xffffffff);
    // Inserting at 196 puts the record at 196, the locator at 252 and the end record at 272, so
    // the locator's offset needs no adjustment.
    return zip.insert(kEnd, record64 + locator);
}

// `count` small stored modules: a directory record of 55 bytes each.
std::string _modules(size_t count, const std::string& comment = "")
{
    std::vector<testsupport::ZipEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        char name[16];
        // Names m0000.lua to m0999.lua are all 9 bytes, which with the 46-byte fixed part makes
        // each directory record 55 bytes.
        snprintf(name, sizeof name, "m%04zu.lua", i);
        entries.push_back({name, "return " + std::to_string(i)});
    }
    return StoredZipBytes(entries, comment);
}

const unsigned char* _bytes(const std::string& s)
{
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Does what the archive cache does with a file, on bytes in memory.
bool _index(const std::string& file, ZipIndex& index)
{
    // Cleared first so a failed lookup leaves an empty index; the search sees only the last
    // kTailSize bytes, or the whole file if shorter, and the parse only the span it reported.
    index.clear();
    size_t tail = std::min(file.size(), kTailSize);
    ZipDirectoryLocation where;
    if (!FindZipDirectory(_bytes(file) + file.size() - tail, tail, file.size(), EndRecordSearch::Tolerant, where))
        return false;
    return ParseZipDirectory(_bytes(file) + where.offset, static_cast<size_t>(where.size), where, index);
}

// Reads the archive as the archive cache reads a file, counting the reads.
bool _read_index(const std::string& file, ZipIndex& index, int& reads, size_t window = kDirectoryWindow)
{
    reads = 0;
    auto readAt = [&file, &reads](unsigned char* buffer, size_t length, uint64_t offset) {
        ++reads;
        // Checking offset before subtracting keeps file.size() - offset from wrapping; a read out
        // of range fails as a short file would.
        if (offset > file.size() || length > file.size() - offset)
            return false;
        std::memcpy(buffer, file.data() + offset, length);
        return true;
    };
    return ReadZipIndex(file.size(), readAt, index, window);
}

// Where the archive's directory lies.
ZipDirectoryLocation _directory_of(const std::string& file)
{
    size_t tail = std::min(file.size(), kTailSize);
    ZipDirectoryLocation where;
    EXPECT_TRUE(
        FindZipDirectory(_bytes(file) + file.size() - tail, tail, file.size(), EndRecordSearch::Tolerant, where));
    return where;
}

// The archive with the records of its directory in reverse order.
std::string _reversed_directory(std::string file)
{
    ZipDirectoryLocation where = _directory_of(file);
    const unsigned char* directory = _bytes(file) + where.offset;
    std::string reversed;
    size_t at = 0, size = static_cast<size_t>(where.size);
    CentralRecord record;
    // Each record found from the front is inserted at position 0, so the last ends up first; the
    // directory keeps its size and place, so the end record stays valid.
    for (size_t start = 0; NextCentralRecord(directory, size, at, record); start = at)
        reversed.insert(0, file, where.offset + start, at - start);
    return file.replace(where.offset, size, reversed);
}

std::vector<std::string> _names(const ZipIndex& index)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < index.size(); ++i)
        names.push_back(index.NameAt(i));
    // Sorted so comparisons do not depend on the order the index keeps.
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
    std::string zip = _two_entries();
    // The archive is 218 bytes: a.lua's local part is 30 header + 5 name + 10 data = 45, b/c.lua's
    // 30 + 7 + 10 = 47 ending at 92, the directory records 46 + 5 = 51 and 46 + 7 = 53 ending at
    // 196, then the 22-byte end record.
    ASSERT_EQ(zip.size(), kEnd + 22);
    EXPECT_EQ(zip.compare(kSecondHeader, 4, "PK\x03\x04"), 0);
    EXPECT_EQ(zip.compare(kDirectory, 4, "PK\x01\x02"), 0);
    EXPECT_EQ(zip.compare(kSecondRecord, 4, "PK\x01\x02"), 0);
    EXPECT_EQ(zip.compare(kEnd, 4, "PK\x05\x06"), 0);
    ZipIndex index;
    ASSERT_TRUE(_index(zip, index));
    EXPECT_EQ(_names(index), (std::vector<std::string>{"a.lua", "b/c.lua"}));
    ASSERT_NE(index.Find("b/c.lua"), nullptr);
    EXPECT_EQ(index.Find("b/c.lua")->headerOffset, kSecondHeader);
}

namespace {

// Damage that makes the archive unusable.
std::vector<HostileCase> _hostile_cases()
{
    // Offsets in these lambdas are field positions: kEnd + 4 the disk number, + 8 and + 10 the
    // entry counts, + 12 the directory size, + 16 its offset, + 20 the comment length; in a
    // directory record + 20 is the compressed size, + 28 the name length and + 42 the local header
    // offset. For example, a compressed size of 20 for a.lua, whose data starts at 35, reaches 55,
    // past b/c.lua's header at 45.
    return {
        {"truncated inside the end record", [](std::string& z) { z.resize(z.size() - 5); }},
        {"truncated inside the directory", [](std::string& z) { z.resize(kDirectory + 20); }},
        {"cut in front: offsets point past the data", [](std::string& z) { z.erase(0, 10); }},
        {"empty file", [](std::string& z) { z.clear(); }},
        {"directory offset past the end", [](std::string& z) { _set32(z, kEnd + 16, 0xffffff00); }},
        {"directory size reaching past the end record", [](std::string& z) { _set32(z, kEnd + 12, 200); }},
        {"directory shorter than its records", [](std::string& z) { _set32(z, kEnd + 12, 60); }},
        {"more entries declared than present", [](std::string& z) { _set16(z, kEnd + 8, 3), _set16(z, kEnd + 10, 3); }},
        {"fewer entries declared than present",
         [](std::string& z) { _set16(z, kEnd + 8, 1), _set16(z, kEnd + 10, 1); }},
        {"entry header offset inside the directory", [](std::string& z) { _set32(z, kSecondRecord + 42, kDirectory); }},
        {"entry header offset past the end", [](std::string& z) { _set32(z, kSecondRecord + 42, 0xfffffff0); }},
        {"two entries sharing one header", [](std::string& z) { _set32(z, kSecondRecord + 42, 0); }},
        {"entry overlapping the next", [](std::string& z) { _set32(z, kDirectory + 20, 20); }},
        {"huge declared compressed size", [](std::string& z) { _set32(z, kDirectory + 20, 0xfffffff0); }},
        {"name length running past the directory", [](std::string& z) { _set16(z, kSecondRecord + 28, 500); }},
        {"bad directory record signature", [](std::string& z) { z[kSecondRecord + 2] = 'X'; }},
        {"zip64 marker without a zip64 record",
         [](std::string& z) { _set16(z, kEnd + 8, 0xffff), _set16(z, kEnd + 10, 0xffff); }},
        {"split archive", [](std::string& z) { _set16(z, kEnd + 4, 1); }},
        {"comment length past the end", [](std::string& z) { _set16(z, kEnd + 20, 40); }},
    };
}

}  // namespace

TEST(ZipDirectory, HostileArchivesAreRefusedWhole)
{
    for (const HostileCase& c : _hostile_cases()) {
        std::string zip = _two_entries();
        c.damage(zip);
        ZipIndex index;
        EXPECT_FALSE(_index(zip, index)) << c.what;
        // A refused archive must leave nothing in the index, not even the records read before the
        // fault.
        EXPECT_TRUE(index.empty()) << c.what;
    }
}

TEST(ZipDirectory, FakeEndRecordsInTheCommentArePassedOver)
{
    // Its comment length field reads 0x7f7f, so the record claims a comment far longer than the
    // bytes after it.
    std::string fakeEnd = std::string("PK\x05\x06", 4) + std::string(18, '\x7f');
    // A well-formed end record naming the first directory record only.
    std::string pointingHome("PK\x05\x06\0\0\0\0\x01\0\x01\0\x33\0\0\0\x5c\0\0\0\0\0", 22);
    // In every case the real end record comes last in the file, and getting both names shows it
    // was taken over any record inside the comment.
    for (const std::string& comment :
         {fakeEnd, fakeEnd + "trailing text", "text " + pointingHome, pointingHome + fakeEnd}) {
        ZipIndex index;
        ASSERT_TRUE(_index(_two_entries(comment), index)) << comment.size();
        EXPECT_EQ(_names(index), (std::vector<std::string>{"a.lua", "b/c.lua"}));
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
    // Here fakeEnd's comment length is zero, so placed last it ends the file exactly: Strict takes
    // it and fails on its fields, while Tolerant passes over it to the real one. Followed by text
    // it no longer ends the file, so both skip it. Trailing bytes after the real record leave only
    // Tolerant finding it, and a nonzero disk number at kEnd + 4 fails both.
    const Case cases[] = {
        {"plain archive", _two_entries(), true, true},
        {"comment ending in a record that does not fit", _two_entries(fakeEnd), false, true},
        {"comment holding such a record, then text", _two_entries(fakeEnd + "text"), true, true},
        {"bytes after the end record", _two_entries() + "trailing", false, true},
        {"no end record", _two_entries().substr(0, kEnd), false, false},
        {"split archive",
         [] {
             std::string z = _two_entries();
             _set16(z, kEnd + 4, 1);
             return z;
         }(),
         false, false},
    };
    for (const Case& c : cases) {
        const std::string& z = c.bytes;
        size_t tail = std::min(z.size(), kTailSize);
        for (EndRecordSearch search : {EndRecordSearch::Strict, EndRecordSearch::Tolerant}) {
            ZipDirectoryLocation where;
            bool found = FindZipDirectory(_bytes(z) + z.size() - tail, tail, z.size(), search, where);
            bool strict = search == EndRecordSearch::Strict;
            EXPECT_EQ(found, strict ? c.strict : c.tolerant) << c.what << (strict ? " (strict)" : " (tolerant)");
            // Whenever a search succeeds it must have found the real directory at 92 with two
            // entries.
            if (found) {
                EXPECT_EQ(where.offset, kDirectory) << c.what;
                EXPECT_EQ(where.entries, 2u) << c.what;
            }
        }
    }
}

TEST(ZipDirectory, NamesAreIndexedAsTheLoaderLooksThemUp)
{
    // Names are indexed as the loader looks them up: a leading "./" or "/" is dropped, folder
    // entries ending in "/" and ".." are not indexed, and a later "x.lua" does not replace the
    // first.
    std::string zip = StoredZipBytes(
        {{"./x.lua", "1"}, {"/y.lua", "2"}, {"dir/", ""}, {"x.lua", "shadowed"}, {"..", ""}, {"deep/er/z.lua", "3"}});
    ZipIndex index;
    ASSERT_TRUE(_index(zip, index));
    EXPECT_EQ(_names(index), (std::vector<std::string>{"deep/er/z.lua", "x.lua", "y.lua"}));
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
    // Each damage touches only the file bytes or the copied ZipEntryInfo. In the checksum case
    // b/c.lua's data starts 30 + 7 bytes after its header, so offset 8 of "return 'c'", the letter
    // c, is changed. A stored entry must have equal size and compressed size, and a deflated one a
    // declared size its 10 compressed bytes could produce.
    const Case cases[] = {
        {"intact", [](std::string&, ZipEntryInfo&) {}, nullptr},
        {"huge declared size", [](std::string&, ZipEntryInfo& i) { i.size = i.compressedSize = 0xfffffff0; },
         "entry size out of range"},
        {"checksum mismatch", [](std::string& z, ZipEntryInfo&) { z[kSecondHeader + 37 + 8] = 'x'; },
         "damaged entry (bad checksum)"},
        {"no local header", [](std::string& z, ZipEntryInfo&) { z[kSecondHeader + 3] = 9; },
         "damaged entry (no local header)"},
        {"local name running past the data", [](std::string& z, ZipEntryInfo&) { _set16(z, kSecondHeader + 26, 9000); },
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
        std::string zip = _two_entries();
        ZipIndex index;
        ASSERT_TRUE(_index(zip, index));
        ASSERT_NE(index.Find("b/c.lua"), nullptr);
        ZipEntryInfo info = *index.Find("b/c.lua");
        c.damage(zip, info);
        std::string data, error;
        size_t needed = 0;
        // got is every byte from the local header to the end of the file, so only the damage can
        // make unpacking fail.
        size_t got = zip.size() - static_cast<size_t>(info.headerOffset);
        bool ok = UnpackZipEntry(_bytes(zip) + info.headerOffset, got, info, data, error, needed);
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
    std::string zip = _two_entries();
    ZipIndex index;
    ASSERT_TRUE(_index(zip, index));
    ASSERT_NE(index.Find("a.lua"), nullptr);
    const ZipEntryInfo& info = *index.Find("a.lua");
    std::string data, error;
    size_t needed = 0;
    // 36 bytes cover the 30-byte header and one byte of name; the call fails and sets needed to 45
    // = 30 + 5 name + 10 data, the full span of a.lua.
    EXPECT_FALSE(UnpackZipEntry(_bytes(zip), 36, info, data, error, needed));
    EXPECT_EQ(needed, 45u);
    EXPECT_TRUE(UnpackZipEntry(_bytes(zip), needed, info, data, error, needed)) << error;
    EXPECT_EQ(data, "return 'a'");
    // EntryReadSize must ask for no less than that span.
    EXPECT_GE(EntryReadSize(info), 45u);
}

TEST(ZipDirectory, IndexFindsEveryNameAndKeepsTheFirstOfTwo)
{
    ZipIndex index;
    EXPECT_EQ(index.Find("m0.lua"), nullptr);
    // Grows past what was reserved, so the table is rebuilt on the way.
    index.Reserve(2, 0);
    // Names repeat after 200, so Add returns true for the first 200 and false for the repeats,
    // whose offsets are dropped.
    for (uint64_t i = 0; i < 300; ++i) {
        ZipEntryInfo info;
        info.headerOffset = i;
        std::string name = "m" + std::to_string(i % 200) + ".lua";
        EXPECT_EQ(index.Add(name.data(), name.size(), info), i < 200) << name;
    }
    // Name bytes: m0.lua to m9.lua are 6 bytes each, m10 to m99 7 and m100 to m199 8, giving 60 +
    // 630 + 800 = 1490.
    EXPECT_EQ(index.size(), 200u);
    // The repeated names were not kept.
    EXPECT_EQ(index.NameBytes(), 10u * 6 + 90 * 7 + 100 * 8);
    for (uint64_t i = 0; i < 200; ++i) {
        const ZipEntryInfo* info = index.Find("m" + std::to_string(i) + ".lua");
        ASSERT_NE(info, nullptr) << i;
        EXPECT_EQ(info->headerOffset, i);
        EXPECT_EQ(index.NameAt(i), "m" + std::to_string(i) + ".lua");
    }
    EXPECT_EQ(index.Find("m200.lua"), nullptr);
    EXPECT_EQ(index.Find("m1.lu"), nullptr);
    // A moved-from index is left empty and finds nothing; clear does the same to the moved one.
    ZipIndex moved = std::move(index);
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.Find("m1.lua"), nullptr);
    ASSERT_NE(moved.Find("m1.lua"), nullptr);
    moved.clear();
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.Find("m1.lua"), nullptr);
}

// Names of every length up to three words, of the same few letters, so
// that only their lengths or one byte tell them apart.
TEST(ZipDirectory, IndexTellsNamesOfEveryLengthApart)
{
    std::vector<std::string> names;
    // For each length, all 'a' plus a 'b' at the start, middle and end; at lengths 1 and 2 these
    // positions coincide, so some names repeat and Add refuses them.
    for (size_t length = 1; length <= 24; ++length) {
        names.push_back(std::string(length, 'a'));
        for (size_t at : {size_t(0), length / 2, length - 1}) {
            std::string name(length, 'a');
            name[at] = 'b';
            names.push_back(name);
        }
    }
    ZipIndex index;
    uint64_t added = 0;
    for (const std::string& name : names) {
        ZipEntryInfo info;
        info.headerOffset = added;
        // Only accepted names advance added, so each stored offset equals the name's position in
        // the index, which NameAt follows.
        if (index.Add(name.data(), name.size(), info))
            ++added;
    }
    std::vector<std::string> unique = names;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(_names(index), unique);
    for (size_t i = 0; i < index.size(); ++i) {
        ASSERT_NE(index.Find(index.NameAt(i)), nullptr);
        EXPECT_EQ(index.Find(index.NameAt(i))->headerOffset, i);
    }
    EXPECT_EQ(index.Find(std::string(25, 'a')), nullptr);
    EXPECT_EQ(index.Find(""), nullptr);
}

// Reading the file takes a short read at its end and one of the directory;
// whatever the short read cannot settle goes to the search over the whole
// tail, and the outcome is always the one of that search alone.
TEST(ZipDirectory, ReadingTheFileFindsWhatTheTailSearchFinds)
{
    std::string fakeEnd = std::string("PK\x05\x06", 4) + std::string(16, '\x7f') + std::string(2, '\0');
    // The short tail begins at the comment's length + 294 - kShortTailSize,
    // the zip64 record at 196, its locator at 252 and the end record at 272.
    const size_t recordInFront = kShortTailSize - 66, locatorInFront = kShortTailSize - 30;
    struct Case {
        const char* what;
        std::string bytes;
        int reads;  // -1: refused
    };
    // reads is the count at the default window: 1 when the short tail holds everything, more when
    // the directory, a long comment or zip64 records lie outside it.
    std::vector<Case> cases = {
        {"small archive", _two_entries(), 1},
        {"directory longer than the short tail", _modules(250), 2},
        {"directory longer than the window", _modules(1000), 5},
        {"directory out of the order of the data", _reversed_directory(_modules(1000)), 6},
        {"end record beyond the short tail", _two_entries(std::string(kShortTailSize, 'c')), 2},
        {"comment at maximum length", _two_entries(std::string(65535, 'c')), 3},
        {"comment at maximum length, long directory", _modules(250, std::string(65535, 'c')), 3},
        {"comment ending in a record that does not fit", _two_entries(fakeEnd), 1},
        {"bytes after the end record", _two_entries() + "trailing", 1},
        {"zip64 end records", _two_entries_zip64(""), 1},
        {"zip64 record in front of the short tail", _two_entries_zip64(std::string(recordInFront, 'c')), 2},
        {"zip64 locator in front of the short tail", _two_entries_zip64(std::string(locatorInFront, 'c')), 2},
    };
    // Two end records that end the file, each with its directory adjoining:
    // one whose comment holds all that follows, the other at the end.
    const std::string zip = _two_entries(), firstRecord = zip.substr(kDirectory, kSecondRecord - kDirectory);
    const std::string front = zip.substr(0, kEnd);
    {
        // The last one, a zip64 one, wins; its zip64 record lies in front of
        // the short tail, the other end record in it: the short tail alone
        // would take the other, which names a.lua only.
        std::string z = front;
        std::string record64 = _two_entries_zip64("").substr(kEnd, 56);
        // The file is 367 bytes plus the comment, sized so the short tail starts at 272, after the
        // zip64 record at 196 and inside the directory record copied to 252.
        size_t size = kEnd + 56 + firstRecord.size() + 22 + 20 + 22;
        size_t tailStart = kEnd + 56 + 20, comment = tailStart + kShortTailSize - size;
        // This end record names the one record at 252, and its comment length of comment + 42
        // covers the locator, the last end record and the comment, so it too ends the file.
        z += record64 + firstRecord + _end_record(1, firstRecord.size(), kEnd + 56, comment + 42);
        z += _two_entries_zip64("").substr(kEnd + 56, 20 + 22) + std::string(comment, 'c');
        // The last end record's comment length field is its final two bytes, just before the
        // comment.
        _set16(z, z.size() - comment - 2, comment);
        cases.push_back({"an end record in the short tail, zip64 records of a later one in front of it", z, 2});
    }
    {
        // The last one's directory is not one, which only a longer tail can
        // see; the other one is taken.
        std::string z = front;
        std::string broken = firstRecord;
        broken[2] = 'X';
        // The file is 291 bytes plus the comment (196 + 22 + 51 + 22), and the short tail starts
        // at 240, inside the broken record at 218.
        size_t size = kEnd + 22 + broken.size() + 22;
        size_t tailStart = kEnd + 22 + 22, comment = tailStart + kShortTailSize - size;
        // The earlier end record names the original two-record directory at 92 and, through its
        // comment length, also reaches the end of the file.
        z += _end_record(2, kEnd - kDirectory, kDirectory, broken.size() + 22 + comment);
        z += broken + _end_record(1, broken.size(), kEnd + 22, comment) + std::string(comment, 'c');
        cases.push_back({"the last end record's directory, in front of the short tail, is not one", z, 3});
    }
    for (const HostileCase& c : _hostile_cases()) {
        std::string damaged = _two_entries();
        c.damage(damaged);
        cases.push_back({c.what, damaged, -1});
    }
    {
        // The second module's header is the first's; in reverse order, only
        // the whole directory shows it.
        std::string z = _modules(1000);
        // Sets the second record's local header offset, 55 + 42 bytes into the directory, to 0,
        // the first record's.
        _set32(z, static_cast<size_t>(_directory_of(z).offset) + 55 + 42, 0);
        cases.push_back({"two entries sharing one header, out of order", _reversed_directory(z), -1});
    }
    {
        std::string z = _modules(1000);
        // Gives record 500 a name length of 60000, running past the directory's end though the
        // records before it are sound.
        _set16(z, static_cast<size_t>(_directory_of(z).offset) + 55 * 500 + 28, 60000);
        cases.push_back({"name running past the directory, far into it", z, -1});
    }
    for (const Case& c : cases) {
        ZipIndex expected;
        bool found = _index(c.bytes, expected);
        // Cases with a read count must parse, and the -1 ones must be refused.
        EXPECT_EQ(found, c.reads > 0) << c.what;
        // Windows that end inside records, and one shorter than any record.
        for (size_t window : {kDirectoryWindow, size_t(1), size_t(50), size_t(4096)}) {
            ZipIndex index;
            int reads = 0;
            // Whatever the window, ReadZipIndex must agree with the whole-file search in outcome,
            // names and each entry's offset, size and checksum.
            EXPECT_EQ(_read_index(c.bytes, index, reads, window), found) << c.what << ", window " << window;
            if (c.reads > 0 && window == kDirectoryWindow) {
                EXPECT_EQ(reads, c.reads) << c.what;
            }
            ASSERT_EQ(_names(index), _names(expected)) << c.what << ", window " << window;
            for (size_t i = 0; i < index.size(); ++i) {
                const ZipEntryInfo* want = expected.Find(index.NameAt(i));
                ASSERT_NE(want, nullptr) << c.what;
                EXPECT_EQ(index.InfoAt(i).headerOffset, want->headerOffset) << c.what;
                EXPECT_EQ(index.InfoAt(i).compressedSize, want->compressedSize) << c.what;
                EXPECT_EQ(index.InfoAt(i).crc, want->crc) << c.what;
            }
        }
    }
}

TEST(ZipDirectory, ReadingTheFileFailsWithTheRead)
{
    std::string zip = _modules(1000);
    // _modules(1000) takes five reads at the default window, so failing at each one in turn shows
    // that any failed read refuses the archive and leaves the index empty.
    for (int failing = 1; failing <= 5; ++failing) {
        int reads = 0;
        auto readAt = [&](unsigned char* buffer, size_t length, uint64_t offset) {
            if (++reads >= failing)
                return false;
            std::memcpy(buffer, zip.data() + offset, length);
            return true;
        };
        ZipIndex index;
        EXPECT_FALSE(ReadZipIndex(zip.size(), readAt, index)) << failing;
        EXPECT_TRUE(index.empty()) << failing;
    }
}
