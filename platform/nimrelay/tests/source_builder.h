// Builds update sources and trust folders for the relay's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nimrelay/nimrelay.h"

#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace nimrelay_test {

using testsupport::Exists;
using testsupport::MakeTempFolder;
using testsupport::ReadFile;
using testsupport::RemoveTree;
using testsupport::WriteFile;

struct SourceSpec {
    std::string catalogue;                     // plain form: files after the component's version
    std::map<std::string, std::string> files;  // path in the source -> content
    uint64_t version = 1;
    int64_t expires = 0;                      // 0: a day from now
    const std::string* privateKey = nullptr;  // signs when given
};

// Writes the files, then the published catalogue (sizes and digests of the
// given contents) and, with a key, its signature.
void writeSource(const std::string& folder, const SourceSpec& spec);

struct TestKeys {
    std::string privatePem, publicPem;
};
TestKeys makeKeys();
// Lists (or, with download, downloads) product 1 100 from the source into the
// repository, waiting at most lockWaitMs for its lock.
int runRequest(const std::string& repository, const std::string& source, bool download, long lockWaitMs = 30000);
// Downloads product 1 100 into the repository from the URLs in order, each
// through proxy when given, with options set on the context first.
NIMRELAY_Status downloadProduct(const std::string& repository, const std::vector<std::string>& urls,
                                const std::map<int, long>& options = {}, NIMRELAY_Proxy* proxy = nullptr);
std::wstring wide(const std::string& text);

// The relay's status text, narrowed to ASCII.
std::string statusText(NIMRELAY_Status status);
// Lines of log, from position from on, equal to line.
size_t countLines(const std::vector<std::string>& log, const std::string& line, size_t from = 0);
// Lines of log, from position from on, that contain part.
size_t countContaining(const std::vector<std::string>& log, const std::string& part, size_t from = 0);
double secondsSince(std::chrono::steady_clock::time_point start);

// A trust folder holding the public key, named by NIMRELAY_TRUST_DIR.
void trustOnly(const std::string& folder, const std::string* publicPem);

}  // namespace nimrelay_test
