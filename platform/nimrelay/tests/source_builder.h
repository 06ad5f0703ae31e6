// Builds update sources and trust folders for the relay's tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace nimrelay_test {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);
std::string makeTempFolder(const std::string& parent = "/tmp");
void removeTree(const std::string& path);

struct SourceSpec {
    std::string catalogue;                     // plain form: files after the component's version
    std::map<std::string, std::string> files;  // path in the source -> content
    uint64_t version = 1;
    int64_t expires = 0;                       // 0: a day from now
    const std::string* privateKey = nullptr;   // signs when given
};

// Writes the files, then the published catalogue (sizes and digests of the
// given contents) and, with a key, its signature.
void writeSource(const std::string& folder, const SourceSpec& spec);

struct TestKeys {
    std::string privatePem, publicPem;
};
TestKeys makeKeys();
// A trust folder holding the public key, named by NIMRELAY_TRUST_DIR.
void trustOnly(const std::string& folder, const std::string* publicPem);

}
