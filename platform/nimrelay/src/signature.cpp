/*
 * Signs and verifies messages with Ed25519 through OpenSSL's EVP interface. Keys arrive as PEM
 * text and are parsed from memory BIOs by _read_key, which turns any other key type into no key.
 * Signatures travel as one base64 line of 88 characters, decoded by _decode_signature and produced
 * by signMessage. The unique_ptr aliases free each OpenSSL object on every return path.
 */
#include "signature.h"

#include "digest.h"

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace nimrelay {

namespace {

// An Ed25519 signature is always 64 bytes.
constexpr size_t kSignatureSize = 64;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, ContextFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

Key _read_key(const std::string& pem, bool isPrivate)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    Key key(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                      : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // A key of any other algorithm is freed and reported as no key.
    if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

std::optional<std::string> _decode_signature(std::string text)
{
    // Line endings from the signature file are dropped first.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // 64 bytes are 88 base64 characters ending in two padding characters.
    if (text.size() != 88 || text.find_first_of("\n\r ") != std::string::npos)
        return std::nullopt;
    // EVP_DecodeBlock counts padding as output. 88 characters always decode to 66 bytes, and the
    // last two bytes come from the two '=' characters, so the length must be 66 and only the first
    // 64 bytes are kept.
    unsigned char bytes[66];
    int length = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(text.data()), 88);
    if (length != 66 || text[86] != '=' || text[87] != '=')
        return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes), kSignatureSize);
}

std::string _pem_of(EVP_PKEY* key, bool isPrivate)
{
    // Any failure gives an empty text, which generateKeyPair treats as failure.
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return "";
    int written = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                            : PEM_write_bio_PUBKEY(bio.get(), key);
    if (written != 1)
        return "";
    char* data = nullptr;
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
    // freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

}  // namespace

bool verifySignature(const std::string& message, const std::string& signatureText,
                     const std::vector<std::string>& publicKeys, size_t* signer)
{
    std::optional<std::string> signature = _decode_signature(signatureText);
    if (!signature)
        return false;
    // Keys are tried in order. One that does not parse or initialise is skipped, and the first one
    // that verifies is reported through signer.
    for (size_t i = 0; i < publicKeys.size(); ++i) {
        Key key = _read_key(publicKeys[i], false);
        DigestContext context(EVP_MD_CTX_new());
        // No digest is named because Ed25519 hashes the message itself and works only through the
        // one-shot EVP_DigestVerify.
        if (!key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
            continue;
        if (EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1) {
            if (signer)
                *signer = i;
            return true;
        }
    }
    return false;
}

std::optional<std::vector<std::string>> publicKeysOf(const std::string& pem)
{
    const std::string begin = "-----BEGIN ", end = "-----END ";
    std::vector<std::string> keys;
    size_t at = 0;
    // Text outside BEGIN/END blocks is ignored. Each block runs from its BEGIN marker to the five
    // dashes that close its END line.
    while ((at = pem.find(begin, at)) != std::string::npos) {
        size_t stop = pem.find(end, at);
        size_t close = stop == std::string::npos ? std::string::npos : pem.find("-----", stop + end.size());
        if (close == std::string::npos)
            return std::nullopt;
        // A newline is appended so each block stands as a PEM text of its own.
        std::string block = pem.substr(at, close + 5 - at) + "\n";
        // The first 21 characters must read "-----BEGIN PUBLIC KEY" and the block must parse as an
        // Ed25519 key; any other block rejects the whole text.
        if (block.compare(0, begin.size() + 10, begin + "PUBLIC KEY") != 0 || !_read_key(block, false))
            return std::nullopt;
        keys.push_back(std::move(block));
        at = close + 5;
    }
    if (keys.empty())
        return std::nullopt;
    return keys;
}

std::string keyFingerprint(const std::string& publicPem)
{
    Key key = _read_key(publicPem, false);
    if (!key)
        return "";
    unsigned char* der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself; the buffer is freed once it has been
    // copied.
    int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0)
        return "";
    std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return digestOf(bytes);
}

std::optional<std::string> signMessage(const std::string& message, const std::string& privateKey)
{
    Key key = _read_key(privateKey, true);
    DigestContext context(EVP_MD_CTX_new());
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return std::nullopt;
    unsigned char signature[kSignatureSize];
    size_t length = sizeof signature;
    if (EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        length != kSignatureSize)
        return std::nullopt;
    // 4 * ((64 + 2) / 3) + 1 = 89 holds the 88 base64 characters and the null that EVP_EncodeBlock
    // writes after them.
    unsigned char text[4 * ((kSignatureSize + 2) / 3) + 1];
    EVP_EncodeBlock(text, signature, static_cast<int>(length));
    // The newline makes the signature file a single line; _decode_signature strips it again.
    return std::string(reinterpret_cast<const char*>(text)) + "\n";
}

std::optional<KeyPair> generateKeyPair()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return std::nullopt;
    // Both texts come from the one generated key, so the public PEM matches the private one.
    KeyPair pair{_pem_of(key.get(), true), _pem_of(key.get(), false)};
    if (pair.privatePem.empty() || pair.publicPem.empty())
        return std::nullopt;
    return pair;
}

}  // namespace nimrelay
