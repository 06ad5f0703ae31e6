/*
 * Exercises query_copy_file as a black box. The name it returns must match an independent SHA-1
 * over both digests, the kind and the name. Arguments are checked in a fixed order, and a rejected
 * call leaves both the buffer and the directory alone. A 12-byte "<name>.meta" record holds a
 * check value and a time, and its age in whole minutes against the threshold decides between
 * missing, fresh and refreshed when a "<name>.qtn" copy exists. The fixture's Query pre-fills the
 * name buffer with 'x' so any write can be seen, and ExpectCurrentRecord checks a record written
 * during a call.
 */
#include "copyquery.h"
#include "copy_dedup_internal.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

namespace fs = std::filesystem;

namespace {

// Fills all 20 bytes with first, first+1, and so on, wrapping in unsigned char; _sequence(0xA0)
// gives 0xA0 through 0xB3.
Digest _sequence(unsigned char first)
{
    Digest d;
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<unsigned char>(first + i);
    return d;
}

// Computed apart from the library: one digest over the whole concatenation.
std::string _expected_name(const Digest& d1, const Digest& d2, uint64_t kind, const std::string& name)
{
    // Input is d1 (20 bytes), d2 (20 bytes), the kind as 8 bytes in host byte order, then the name
    // without its NUL, so an empty name hashes 48 bytes.
    Bytes input(d1.begin(), d1.end());
    input.insert(input.end(), d2.begin(), d2.end());
    unsigned char kind_bytes[sizeof kind];
    std::memcpy(kind_bytes, &kind, sizeof kind);
    input.insert(input.end(), kind_bytes, kind_bytes + sizeof kind);
    input.insert(input.end(), name.begin(), name.end());

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // "digest failed" can never equal a 40-character hex name, so a hashing failure shows up as a
    // mismatch rather than a crash.
    if (!EVP_Digest(input.data(), input.size(), md, &md_len, EVP_sha1(), nullptr))
        return "digest failed";
    std::string hex;
    // Each SHA-1 byte becomes two uppercase hex digits, giving 40 characters from the 20-byte
    // digest.
    for (unsigned i = 0; i < md_len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02X", md[i]);
        hex += two;
    }
    return hex;
}

// Builds a record the way a valid one must look: bytes 0..3 hold the high 32 bits of t XOR the low
// 32 bits XOR the salt, and bytes 4..11 hold t, both in host byte order. For example, t =
// 0x100000002 gives a check of 1 ^ 2 ^ salt = 3 ^ salt.
Bytes _meta_record(int64_t t)
{
    uint32_t check =
        static_cast<uint32_t>(static_cast<uint64_t>(t) >> 32) ^ static_cast<uint32_t>(t) ^ COPYQUERY_META_CHECK_SALT;
    Bytes rec(12);
    std::memcpy(rec.data(), &check, sizeof check);
    std::memcpy(rec.data() + 4, &t, sizeof t);
    return rec;
}

// Records shorter than 12 bytes read as time 0, so the checks in ExpectCurrentRecord fail instead
// of reading past the data.
int64_t _record_time(const Bytes& rec)
{
    int64_t t = 0;
    if (rec.size() >= 12)
        std::memcpy(&t, rec.data() + 4, sizeof t);
    return t;
}

int64_t _now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

class CopyQueryTest : public ::testing::Test {
protected:
    // Defaults to kind 0 and "report.pdf", the inputs Name() hashes. name_out takes bytes up to
    // the first NUL, or the whole buffer if the call wrote none.
    int32_t Query(const std::string& dir, uint64_t threshold, std::string* name_out = nullptr, uint64_t kind = 0,
                  const std::string& name = "report.pdf")
    {
        uint64_t len = COPYQUERY_NAME_BUF_LEN;
        char buf[COPYQUERY_NAME_BUF_LEN];
        std::memset(buf, 'x', sizeof buf);
        int32_t rc = query_copy_file(dir.c_str(), m_d1.data(), m_d2.data(), kind, name.c_str(), threshold, &len, buf);
        if (name_out)
            *name_out = std::string(buf, strnlen(buf, sizeof buf));
        return rc;
    }

    std::string Name() const { return _expected_name(m_d1, m_d2, 0, "report.pdf"); }
    fs::path CopyPath() const { return m_dir / (Name() + ".qtn"); }
    fs::path MetaPath() const { return m_dir / (Name() + ".meta"); }

    // Passes only for a 12-byte record whose check value fits its own time and whose time lies
    // between the clock readings taken around the call, so the record must have been written by
    // that call.
    void ExpectCurrentRecord(const fs::path& meta, int64_t before, int64_t after)
    {
        Bytes rec = ReadBytes(meta);
        ASSERT_EQ(rec.size(), 12u);
        EXPECT_EQ(rec, _meta_record(_record_time(rec))) << "check value does not match the time";
        EXPECT_GE(_record_time(rec), before);
        EXPECT_LE(_record_time(rec), after);
    }

    TempDir m_dir;
    Digest m_d1 = _sequence(0x10);
    Digest m_d2 = _sequence(0xA0);
};

// Mirrors query_copy_file's parameters except the threshold, so each case can alter just the
// inputs it tests.
struct Args {
    const char* dir;
    const unsigned char* digest1;
    const unsigned char* digest2;
    uint64_t kind;
    const char* name;
    uint64_t* name_buf_len;
    char* name_buf;
};

// expected_len is what *name_buf_len must hold after the call. It stays at the offered 64 for
// argument errors and becomes COPYQUERY_NAME_BUF_LEN when the buffer is refused.
struct ArgCase {
    const char* label;
    std::function<void(Args&)> tweak;
    int32_t expected;
    uint64_t expected_len;
};

TEST_F(CopyQueryTest, ChecksArgumentsInOrder)
{
    const std::string name64(64, 'n');
    const std::string name65(65, 'n');
    const std::string dir = Slashed(m_dir);
    constexpr uint64_t kOffered = 64;

    const ArgCase cases[] = {
        {"null dir is rejected before the buffer",
         [](Args& a) {
             // Also nulling the buffer proves dir is checked first: a buffer check done earlier
             // would report COPYQUERY_BUFFER_TOO_SMALL instead.
             a.dir = nullptr;
             a.name_buf = nullptr;
         },
         COPYQUERY_BAD_ARGUMENT, kOffered},
        {"null digest1", [](Args& a) { a.digest1 = nullptr; }, COPYQUERY_BAD_ARGUMENT, kOffered},
        {"null digest2", [](Args& a) { a.digest2 = nullptr; }, COPYQUERY_BAD_ARGUMENT, kOffered},
        {"null name is rejected before the buffer",
         [](Args& a) {
             a.name = nullptr;
             a.name_buf = nullptr;
         },
         COPYQUERY_BAD_ARGUMENT, kOffered},
        {"null length",
         [](Args& a) {
             a.name_buf_len = nullptr;
             a.name_buf = nullptr;
         },
         COPYQUERY_BAD_ARGUMENT, kOffered},
        {"kind 5 is rejected before the buffer",
         [](Args& a) {
             // Kind 4 is accepted below, so 5 is the first value out of range.
             a.kind = 5;
             a.name_buf = nullptr;
         },
         COPYQUERY_BAD_ARGUMENT, kOffered},
        {"largest kind", [](Args& a) { a.kind = UINT64_MAX; }, COPYQUERY_BAD_ARGUMENT, kOffered},
        {"null buffer asks for the size", [](Args& a) { a.name_buf = nullptr; }, COPYQUERY_BUFFER_TOO_SMALL,
         COPYQUERY_NAME_BUF_LEN},
        {"null buffer wins over a long name",
         [&](Args& a) {
             // A 65-byte name alone is a bad argument, so getting BUFFER_TOO_SMALL here shows the
             // buffer is checked before the name length.
             a.name_buf = nullptr;
             a.name = name65.c_str();
         },
         COPYQUERY_BUFFER_TOO_SMALL, COPYQUERY_NAME_BUF_LEN},
        {"length 45", [](Args& a) { *a.name_buf_len = 45; }, COPYQUERY_BUFFER_TOO_SMALL, COPYQUERY_NAME_BUF_LEN},
        {"length 0 wins over a long name",
         [&](Args& a) {
             *a.name_buf_len = 0;
             a.name = name65.c_str();
         },
         COPYQUERY_BUFFER_TOO_SMALL, COPYQUERY_NAME_BUF_LEN},
        {"name of 65 bytes", [&](Args& a) { a.name = name65.c_str(); }, COPYQUERY_BAD_ARGUMENT, kOffered},
        {"length 46 is enough", [](Args& a) { *a.name_buf_len = 46; }, COPYQUERY_COPY_MISSING, 46},
        {"name of 64 bytes and kind 4",
         [&](Args& a) {
             a.name = name64.c_str();
             a.kind = 4;
         },
         COPYQUERY_COPY_MISSING, kOffered},
        {"empty name", [](Args& a) { a.name = ""; }, COPYQUERY_COPY_MISSING, kOffered},
    };

    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts from an empty directory, which the "touched the directory" check below
        // depends on.
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            fs::remove_all(entry.path());

        uint64_t len = kOffered;
        char buf[kOffered];
        std::memset(buf, 'x', sizeof buf);
        Args a{dir.c_str(), m_d1.data(), m_d2.data(), 0, "report.pdf", &len, buf};
        c.tweak(a);

        // The threshold is fixed at 5 because these cases only look at argument handling.
        int32_t rc = query_copy_file(a.dir, a.digest1, a.digest2, a.kind, a.name, 5, a.name_buf_len, a.name_buf);
        EXPECT_EQ(static_cast<uint32_t>(rc), static_cast<uint32_t>(c.expected));
        if (a.name_buf_len) {
            EXPECT_EQ(len, c.expected_len);
        }

        // 40 hex characters plus a NUL fill buf[0..40], so buf[41] must still hold the fill byte.
        if (rc == COPYQUERY_COPY_MISSING) {
            EXPECT_EQ(std::string(buf), _expected_name(m_d1, m_d2, a.kind, a.name));
            EXPECT_EQ(buf[41], 'x') << "wrote past the name and its NUL";
        } else {
            // Every other outcome, buffer refusals included, must create no file and leave buf
            // unwritten.
            EXPECT_TRUE(ListDir(m_dir.path()).empty()) << "a rejected call touched the directory";
            EXPECT_EQ(buf[0], 'x') << "a rejected call wrote the buffer";
        }
    }
}

TEST_F(CopyQueryTest, DerivedNameMatchesAnIndependentDigest)
{
    struct NameCase {
        Digest d1;
        Digest d2;
        uint64_t kind;
        std::string name;
        // Known answers pin down _expected_name itself. Cases without one only compare it with the
        // library.
        const char* known;
    };
    Digest zeros{};
    Digest ones;
    ones.fill(0xFF);
    const NameCase cases[] = {
        {zeros, ones, 2, "report.pdf", "D6BA8F2325623EAC2EAE9BBC57EF4CF3266A5C82"},
        {_sequence(0), _sequence(100), 0, "", "61AA87C1F35357621D229B38CD70A51DB22060EF"},
        {_sequence(0), _sequence(100), 1, "", nullptr},
        {ones, zeros, 4, std::string(64, 'z'), nullptr},
        {_sequence(7), _sequence(7), 3, "a b/c\xC3\xA9", nullptr},
    };
    const std::string dir = Slashed(m_dir);

    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = _expected_name(c.d1, c.d2, c.kind, c.name);
        if (c.known) {
            EXPECT_EQ(expected, c.known) << "known answer computed outside this test";
        }
        // The second call runs after the first has written a meta file, so the name must not
        // depend on directory state.
        for (int call = 0; call < 2; ++call) {
            uint64_t len = COPYQUERY_NAME_BUF_LEN;
            char buf[COPYQUERY_NAME_BUF_LEN] = {};
            query_copy_file(dir.c_str(), c.d1.data(), c.d2.data(), c.kind, c.name.c_str(), 5, &len, buf);
            EXPECT_EQ(std::string(buf), expected);
        }
    }
    // Only the kind differs here, so the derived name must depend on it.
    EXPECT_NE(_expected_name(_sequence(0), _sequence(100), 0, ""), _expected_name(_sequence(0), _sequence(100), 1, ""));
}

TEST_F(CopyQueryTest, FirstQueryWritesOnlyTheMetaFile)
{
    std::string name;
    int64_t before = _now();
    EXPECT_EQ(Query(Slashed(m_dir), 5, &name), COPYQUERY_COPY_MISSING);
    int64_t after = _now();

    EXPECT_EQ(name, Name());
    // With no copy present, the query records the time in the meta file and creates nothing else.
    EXPECT_EQ(ListDir(m_dir.path()), std::vector<std::string>{Name() + ".meta"});
    ExpectCurrentRecord(MetaPath(), before, after);

    // Without a copy the answer stays the same however fresh the record is.
    EXPECT_EQ(Query(Slashed(m_dir), 5), COPYQUERY_COPY_MISSING);
    // The query never creates the copy itself.
    EXPECT_FALSE(fs::exists(CopyPath()));
}

TEST_F(CopyQueryTest, JudgesTheRecordAgainstTheThreshold)
{
    struct AgeCase {
        const char* label;
        int64_t offset;
        uint64_t threshold;
        int32_t expected;
    };
    // Age counts in whole minutes: 300 s is 5 minutes, fresh at threshold 5 and stale at 4, while
    // 290 s rounds down to 4 and is fresh at 4. A record 30 s ahead of the clock counts as fresh,
    // but one 120 s ahead is rewritten even at the threshold 4294967293.
    const AgeCase cases[] = {
        {"5 minutes old, threshold 5", -300, 5, COPYQUERY_COPY_FRESH},
        {"5 minutes old, threshold 4", -300, 4, COPYQUERY_COPY_REFRESHED},
        {"under 5 minutes old, threshold 4", -290, 4, COPYQUERY_COPY_FRESH},
        {"written now, threshold 0", 0, 0, COPYQUERY_COPY_FRESH},
        {"30 s in the future", 30, 0, COPYQUERY_COPY_FRESH},
        {"2 minutes in the future", 120, 4294967293u, COPYQUERY_COPY_REFRESHED},
        {"a day old, threshold a day", -86400, 1440, COPYQUERY_COPY_FRESH},
    };
    // An empty copy file makes the copy present, so only the record decides the outcome.
    WriteBytes(CopyPath(), {});

    for (const AgeCase& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes written = _meta_record(_now() + c.offset);
        WriteBytes(MetaPath(), written);

        int64_t before = _now();
        EXPECT_EQ(static_cast<uint32_t>(Query(Slashed(m_dir), c.threshold)), static_cast<uint32_t>(c.expected));
        int64_t after = _now();

        // A fresh record must stay byte for byte as written, while a refreshed one must carry the
        // call's own time.
        if (c.expected == COPYQUERY_COPY_FRESH) {
            EXPECT_EQ(ReadBytes(MetaPath()), written) << "a fresh record was rewritten";
        } else {
            ExpectCurrentRecord(MetaPath(), before, after);
        }
    }
    EXPECT_TRUE(ReadBytes(CopyPath()).empty());
}

TEST_F(CopyQueryTest, RewritesMissingOrDamagedRecords)
{
    struct DamageCase {
        const char* label;
        std::function<void(const fs::path&)> damage;
    };
    // Flips the lowest bit of one byte in an otherwise valid current record, which breaks the link
    // between check value and time.
    auto patched = [](size_t offset) {
        return [offset](const fs::path& meta) {
            Bytes rec = _meta_record(_now());
            rec[offset] ^= 0x01;
            WriteBytes(meta, rec);
        };
    };
    const DamageCase cases[] = {
        {"no meta file", [](const fs::path& meta) { fs::remove(meta); }},
        {"empty", [](const fs::path& meta) { WriteBytes(meta, {}); }},
        {"11 bytes",
         [](const fs::path& meta) {
             Bytes rec = _meta_record(_now());
             rec.pop_back();
             WriteBytes(meta, rec);
         }},
        {"check value altered", patched(0)},
        {"time altered", patched(4)},
        {"all zero", [](const fs::path& meta) { WriteBytes(meta, Bytes(12, 0)); }},
        {"all zero with trailing bytes", [](const fs::path& meta) { WriteBytes(meta, Bytes(40, 0)); }},
    };
    WriteBytes(CopyPath(), {});

    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A valid record is written first, so that "no meta file" removes an existing one and
        // every case starts from the same state.
        WriteBytes(MetaPath(), _meta_record(_now()));
        c.damage(MetaPath());

        int64_t before = _now();
        // A threshold of 1000 minutes would keep any valid current record fresh, so REFRESHED here
        // comes only from the damage.
        EXPECT_EQ(Query(Slashed(m_dir), 1000), COPYQUERY_COPY_REFRESHED);
        ExpectCurrentRecord(MetaPath(), before, _now());
    }
}

TEST_F(CopyQueryTest, ReportsAMetaFileThatCannotBeWritten)
{
    // Techniques that hold for root as well: a parent that is a regular file,
    // a directory where the meta file should be, a path longer than allowed.
    struct BlockCase {
        const char* label;
        std::string dir;
        std::function<void()> prepare;
    };
    // A regular file used as the parent makes the "<name>.meta" path impossible to create.
    const fs::path plain = m_dir / "plain";
    const BlockCase cases[] = {
        {"parent is a regular file", plain.string() + "/", [&] { WriteBytes(plain, {}); }},
        {"meta path is a directory, no copy", Slashed(m_dir), [&] { fs::create_directory(MetaPath()); }},
        {"meta path is a directory, copy present", Slashed(m_dir),
         [&] {
             fs::create_directory(MetaPath());
             WriteBytes(CopyPath(), {});
         }},
        {"directory name too long", Slashed(m_dir) + std::string(5000, 'd') + "/", [] {}},
    };

    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto& entry : fs::directory_iterator(m_dir.path()))
            fs::remove_all(entry.path());
        c.prepare();
        // The snapshot is taken after prepare, so the check below requires that a failed write
        // leaves no new or removed entries.
        std::vector<std::string> listing = ListDir(m_dir.path());

        std::string name;
        EXPECT_EQ(Query(c.dir, 5, &name), COPYQUERY_META_NOT_WRITTEN);
        // The derived name is still handed back when the record cannot be written.
        EXPECT_EQ(name, Name());
        EXPECT_EQ(ListDir(m_dir.path()), listing);
    }
}

TEST_F(CopyQueryTest, DirectoryWithoutSlashBecomesANamePrefix)
{
    // No slash is appended, so "pre" is joined straight onto the derived name and the files land
    // in m_dir with that prefix.
    const std::string dir = m_dir / "pre";
    const fs::path meta = m_dir / ("pre" + Name() + ".meta");

    EXPECT_EQ(Query(dir, 5), COPYQUERY_COPY_MISSING);
    EXPECT_EQ(ListDir(m_dir.path()), std::vector<std::string>{meta.filename().string()});

    WriteBytes(m_dir / ("pre" + Name() + ".qtn"), {});
    // The record written by the first query is current, so with the prefixed copy now present the
    // answer is fresh.
    EXPECT_EQ(Query(dir, 5), COPYQUERY_COPY_FRESH);
}

}  // namespace
