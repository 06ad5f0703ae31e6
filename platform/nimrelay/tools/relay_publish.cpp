// relay-publish: makes a signing key pair, and turns a folder of packages with
// a plain catalogue into a signed update source.
//
//   relay-publish --genkey PRIVATE.pem PUBLIC.pem
//   relay-publish --key PRIVATE.pem [--expires-days N] SOURCE_DIR
#include "catalogue.h"
#include "digest.h"
#include "fd.h"
#include "publish.h"
#include "signature.h"

#include "fdio/fdio.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace nimrelay;

namespace {

constexpr uint64_t kKeyCap = 16 * 1024;
constexpr uint64_t kCatalogueCap = 64ull << 20;
constexpr long kDefaultExpiresDays = 30;

int _usage()
{
    std::fprintf(stderr, "usage: relay-publish --genkey PRIVATE.pem PUBLIC.pem\n"
                         "       relay-publish --key PRIVATE.pem [--expires-days N] SOURCE_DIR\n");
    return 2;
}

int _fail(const std::string& text)
{
    std::fprintf(stderr, "relay-publish: %s\n", text.c_str());
    return 1;
}

bool _write_new(const char* path, const std::string& text, mode_t mode)
{
    Fd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd.valid() && fdio::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0;
}

int _generate(const char* privatePath, const char* publicPath)
{
    std::optional<KeyPair> pair = generateKeyPair();
    if (!pair)
        return _fail("cannot make a key pair");
    if (!_write_new(privatePath, pair->privatePem, 0600))
        return _fail(std::string("cannot create ") + privatePath + ": " + std::strerror(errno));
    if (!_write_new(publicPath, pair->publicPem, 0644))
        return _fail(std::string("cannot create ") + publicPath + ": " + std::strerror(errno));
    std::printf("private key %s, public key %s\n", privatePath, publicPath);
    return 0;
}

std::optional<std::string> _read_regular(int folder, const std::string& name, uint64_t cap)
{
    OpenError error;
    Fd fd = openRegularBeneath(folder, name, cap, error);
    return fd.valid() ? readAll(fd.get(), cap) : std::nullopt;
}

bool _replace(int folder, const char* name, const std::string& text)
{
    std::string temporary;
    if (!writeTemporary(folder, name, text, temporary))
        return false;
    if (::renameat(folder, temporary.c_str(), folder, name) == 0)
        return true;
    ::unlinkat(folder, temporary.c_str(), 0);
    return false;
}

int _publish(const char* keyPath, long expiresDays, const char* sourcePath)
{
    std::string path = keyPath;
    size_t slash = path.rfind('/');
    Fd keyFolder = openFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
    std::optional<std::string> key =
        keyFolder.valid() ? _read_regular(keyFolder.get(), path.substr(slash + 1), kKeyCap) : std::nullopt;
    if (!key)
        return _fail(std::string("cannot read the key ") + keyPath);
    Fd source = openFolder(sourcePath);
    if (!source.valid())
        return _fail(std::string("cannot open ") + sourcePath);
    std::optional<std::string> text = _read_regular(source.get(), kCatalogueName, kCatalogueCap);
    if (!text)
        return _fail(std::string("cannot read ") + sourcePath + "/" + kCatalogueName);
    std::optional<Catalogue> previous = parseCatalogue(*text);
    if (!previous)
        return _fail("the catalogue is malformed");
    uint64_t version = previous->version.value_or(0) + 1;
    int64_t expires = static_cast<int64_t>(std::time(nullptr)) + expiresDays * 86400;
    int files = 0;
    std::string missing;
    std::optional<std::string> published =
        publishCatalogue(*text, version, expires, [&](const std::string& path) -> std::optional<FileDigest> {
            OpenError error;
            Fd fd = openRegularBeneath(source.get(), path, UINT64_MAX, error);
            std::optional<FileDigest> digest = fd.valid() ? digestOfFile(fd.get()) : std::nullopt;
            if (!digest && missing.empty())
                missing = path;
            files += digest ? 1 : 0;
            return digest;
        });
    if (!published)
        return _fail(missing.empty() ? "the catalogue cannot be published"
                                     : "cannot read " + missing + " (a link or no regular file?)");
    std::optional<std::string> signature = signMessage(*published, *key);
    if (!signature)
        return _fail(std::string(keyPath) + " is no Ed25519 private key");
    if (!_replace(source.get(), kCatalogueName, *published) || !_replace(source.get(), kSignatureName, *signature))
        return _fail(std::string("cannot write into ") + sourcePath);
    std::printf("%s: version %llu, expires %s, %d files\n", sourcePath, static_cast<unsigned long long>(version),
                formatUtcTime(expires).c_str(), files);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--genkey") == 0)
        return _generate(argv[2], argv[3]);
    if (argc < 4 || std::strcmp(argv[1], "--key") != 0)
        return _usage();
    const char* key = argv[2];
    long days = kDefaultExpiresDays;
    int next = 3;
    if (std::strcmp(argv[next], "--expires-days") == 0) {
        if (argc != 6)
            return _usage();
        char* end = nullptr;
        errno = 0;
        days = std::strtol(argv[4], &end, 10);
        if (errno || end == argv[4] || *end || days < 0 || days > 36500)
            return _fail("--expires-days takes a number of days from 0 to 36500");
        next = 5;
    }
    if (next != argc - 1)
        return _usage();
    return _publish(key, days, argv[next]);
}
