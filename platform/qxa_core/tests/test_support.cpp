/*
 * Test helpers: a same-length byte patch over a file, and a root store that each test creates
 * fresh and deletes.
 */
#include "test_support.h"

#include <stdexcept>

namespace testsupport {

void PatchBytes(const std::string& path, const std::string& from, const std::string& to)
{
    // Equal lengths keep every offset and size in the file valid.
    if (from.size() != to.size())
        throw std::runtime_error("patch must keep the length");
    std::string bytes = ReadFile(path);
    size_t pos = 0, count = 0;
    while ((pos = bytes.find(from, pos)) != std::string::npos) {
        bytes.replace(pos, from.size(), to);
        // Skipping past the replacement keeps a `to` that contains `from` from being patched
        // again.
        pos += to.size();
        ++count;
    }
    if (count == 0)
        throw std::runtime_error("nothing to patch in " + path);
    WriteFile(path, bytes);
}

RootDom::RootDom()
{
    bool created = false;
    m_dom = QxaCore::CDom::New(nullptr, nullptr, &created, false);
    // Not created means a root store already existed.
    if (!created)
        throw std::runtime_error("a root store was left over by another test");
}

RootDom::~RootDom()
{
    delete m_dom;
}

}  // namespace testsupport
