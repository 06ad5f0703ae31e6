// This executable provides SHA1_Init, SHA1_Update and SHA1_Final itself, as a
// loading process may, and forwards them to the crypto library unless a call
// is told to fail.  The library must use these definitions and check each one.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "copyquery.h"
#include "test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

namespace {

int _calls = 0;
int _fail_at = 0;

template <typename Fn>
Fn _next(const char* symbol)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

bool _fail_this_call()
{
    return ++_calls == _fail_at;
}

}  // namespace

extern "C" int SHA1_Init(SHA_CTX* c)
{
    static auto next = _next<int (*)(SHA_CTX*)>("SHA1_Init");
    return _fail_this_call() || !next ? 0 : next(c);
}

extern "C" int SHA1_Update(SHA_CTX* c, const void* data, size_t len)
{
    static auto next = _next<int (*)(SHA_CTX*, const void*, size_t)>("SHA1_Update");
    return _fail_this_call() || !next ? 0 : next(c, data, len);
}

extern "C" int SHA1_Final(unsigned char* md, SHA_CTX* c)
{
    static auto next = _next<int (*)(unsigned char*, SHA_CTX*)>("SHA1_Final");
    return _fail_this_call() || !next ? 0 : next(md, c);
}

namespace {

int32_t _query_failing_at(const TempDir& dir, int fail_at, char (&buf)[COPYQUERY_NAME_BUF_LEN], uint64_t& len)
{
    const unsigned char digest1[20] = {1};
    const unsigned char digest2[20] = {2};
    _calls = 0;
    _fail_at = fail_at;
    std::memset(buf, 'x', sizeof buf);
    len = COPYQUERY_NAME_BUF_LEN;
    return query_copy_file(Slashed(dir).c_str(), digest1, digest2, 3, "content", 5, &len, buf);
}

TEST(Sha1Failure, UsesTheHostFunctionsForEveryStep)
{
    TempDir dir;
    char buf[COPYQUERY_NAME_BUF_LEN];
    uint64_t len = 0;
    EXPECT_EQ(_query_failing_at(dir, 0, buf, len), COPYQUERY_COPY_MISSING);
    // Init, one update per input part, Final.
    EXPECT_EQ(_calls, 6);
    EXPECT_EQ(std::strlen(buf), 40u);
}

TEST(Sha1Failure, AnyFailingStepEndsTheQueryWithoutEffects)
{
    for (int step = 1; step <= 6; ++step) {
        SCOPED_TRACE(step);
        TempDir dir;
        char buf[COPYQUERY_NAME_BUF_LEN];
        uint64_t len = 0;
        EXPECT_EQ(_query_failing_at(dir, step, buf, len), COPYQUERY_SHA1_FAILED);
        EXPECT_EQ(_calls, step) << "the library went on after a failed step";
        EXPECT_EQ(buf[0], 'x');
        EXPECT_EQ(len, COPYQUERY_NAME_BUF_LEN);
        EXPECT_TRUE(ListDir(dir.path()).empty());
    }
}

}  // namespace
