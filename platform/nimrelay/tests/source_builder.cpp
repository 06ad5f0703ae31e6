/*
 * Helpers shared by the relay tests. writeSource lays out a source folder with its files, a
 * catalogue published over their sizes and digests and, given a key, a detached signature. request
 * drives the public C API in order: create a context, set options, list or duplicate, free the
 * data, destroy the context. The remaining helpers make keys, point NIMRELAY_TRUST_DIR at a trust
 * folder, and count log lines.
 */
#include "source_builder.h"

#include "digest.h"
#include "nimrelay/nimrelay.h"
#include "publish.h"
#include "signature.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace nimrelay_test {

void writeSource(const std::string& folder, const SourceSpec& spec)
{
    // An ASSERT here returns only from writeSource; the caller carries on unless it checks for a
    // fatal failure.
    for (const auto& file : spec.files)
        ASSERT_TRUE(WriteFile(folder + "/" + file.first, file.second)) << folder << "/" << file.first;
    // An expiry of 0 means a day from now: 86400 seconds past the current time.
    int64_t expires = spec.expires ? spec.expires : static_cast<int64_t>(std::time(nullptr)) + 86400;
    std::optional<std::string> published = nimrelay::publishCatalogue(
        spec.catalogue, spec.version, expires, [&](const std::string& path) -> std::optional<nimrelay::FileDigest> {
            auto found = spec.files.find(path);
            if (found == spec.files.end())
                return std::nullopt;
            return nimrelay::FileDigest{found->second.size(), nimrelay::digestOf(found->second)};
        });
    ASSERT_TRUE(published) << spec.catalogue;
    WriteFile(folder + "/catalogue.txt", *published);
    if (spec.privateKey) {
        // The signature covers the exact published bytes written to catalogue.txt.
        std::optional<std::string> signature = nimrelay::signMessage(*published, *spec.privateKey);
        ASSERT_TRUE(signature);
        WriteFile(folder + "/catalogue.txt.sig", *signature);
    }
}

std::wstring wide(const std::string& text)
{
    // Each char becomes one wchar_t of the same value, which is right only for ASCII text.
    return std::wstring(text.begin(), text.end());
}

namespace {

NIMRELAY_Status request(const std::string& repository, const std::vector<std::string>& urls,
                        const std::map<int, long>& options, NIMRELAY_Proxy* proxy, bool download)
{
    NIMRELAY_Context* context = nullptr;
    std::wstring path = wide(repository);
    NIMRELAY_Status status = NIMRELAY_CreateContext(&context, path.c_str());
    // A status of zero or below ends the request at once and is returned unchanged.
    if (status <= 0)
        return status;
    for (const auto& option : options)
        NIMRELAY_SetOption(context, option.first, option.second);
    std::vector<std::wstring> wideUrls;
    for (const std::string& url : urls)
        wideUrls.push_back(wide(url));
    std::vector<NIMRELAY_Source> sources(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        // url points into the buffers of wideUrls, which is fully built before this loop and not
        // resized afterwards, so those buffers stay put while sources is used.
        sources[i].url = &wideUrls[i][0];
        sources[i].proxy = proxy;
    }
    NIMRELAY_Product product{};
    // Every request asks for the single product 1 100, with -1 in the other fields and a zero
    // version.
    product.entity = NIMRELAY_EntityItem{1, 100, -1, -1, -1, -1, {0, 0, 0, 0}};
    NIMRELAY_Information* information = nullptr;
    long count = static_cast<long>(sources.size());
    status = download ? NIMRELAY_Duplicate(context, &product, 1, sources.data(), count, &information)
                      : NIMRELAY_GetInformation(context, &product, 1, sources.data(), count, &information);
    // The returned information is freed unread; callers see only the status.
    NIMRELAY_DestroyData(information);
    NIMRELAY_DestroyContext(context);
    return status;
}

}  // namespace

int runRequest(const std::string& repository, const std::string& source, bool download, long lockWaitMs)
{
    return request(repository, {source}, {{NIMRELAY_OPTION_LOCK_WAIT_MS, lockWaitMs}}, nullptr, download);
}

NIMRELAY_Status downloadProduct(const std::string& repository, const std::vector<std::string>& urls,
                                const std::map<int, long>& options, NIMRELAY_Proxy* proxy)
{
    return request(repository, urls, options, proxy, true);
}

TestKeys makeKeys()
{
    std::optional<nimrelay::KeyPair> pair = nimrelay::generateKeyPair();
    // makeKeys has no way to report failure, so a failed key generation aborts the whole test
    // binary.
    if (!pair)
        std::abort();
    return {pair->privatePem, pair->publicPem};
}

void trustOnly(const std::string& folder, const std::string* publicPem)
{
    // The folder is wiped and recreated, so only the given key is trusted, or none when publicPem
    // is null. setenv changes the whole process, so later requests in this process use this
    // folder.
    EXPECT_TRUE(RemoveTree(folder)) << folder;
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
    if (publicPem) {
        EXPECT_TRUE(WriteFile(folder + "/publisher.pem", *publicPem)) << folder;
    }
    ::setenv("NIMRELAY_TRUST_DIR", folder.c_str(), 1);
}

std::string statusText(NIMRELAY_Status status)
{
    wchar_t buffer[4096];
    NIMRELAY_GetStatusText(buffer, 4096, status);
    std::string text;
    // Each wchar_t is cut to a char, so only ASCII text survives unchanged.
    for (const wchar_t* p = buffer; *p; ++p)
        text.push_back(static_cast<char>(*p));
    return text;
}

size_t countLines(const std::vector<std::string>& log, const std::string& line, size_t from)
{
    size_t count = 0;
    for (size_t i = from; i < log.size(); ++i)
        count += log[i] == line;
    return count;
}

size_t countContaining(const std::vector<std::string>& log, const std::string& part, size_t from)
{
    size_t count = 0;
    for (size_t i = from; i < log.size(); ++i)
        count += log[i].find(part) != std::string::npos;
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace nimrelay_test
