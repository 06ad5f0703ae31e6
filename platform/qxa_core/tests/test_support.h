// Helpers for the core library's tests: scratch folders, zip archives and
// the root domain store.
#ifndef QXA_CORE_TEST_SUPPORT_H
#define QXA_CORE_TEST_SUPPORT_H

#include <string>
#include <utility>
#include <vector>

#include "qxa_core/qxa_core.h"

namespace testsupport {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct ZipItem {
    std::string name;     // a trailing "/" makes a folder entry
    std::string content;
    int mode = 0644;
};

// Writes a real zip archive with the framework's zip writer.
void WriteZip(const std::string& path, const std::vector<ZipItem>& items);

// The bytes of a zip archive of stored (uncompressed) entries, laid out as
// local headers and data, then the central directory, then the end record
// with `comment`; for tests that take archives apart.
std::string StoredZipBytes(const std::vector<ZipItem>& items, const std::string& comment = "");

// Replaces every occurrence of `from` by `to` (same length) in the file's bytes;
// used to give entries names that the zip writer would clean up.
void PatchBytes(const std::string& path, const std::string& from, const std::string& to);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> ListDir(const std::string& path);

// The root store for one test; deleted at the end so tests stay independent.
class RootDom {
public:
    RootDom();
    ~RootDom();
    QxaCore::CDom& operator*() const { return *m_dom; }
    QxaCore::CDom* operator->() const { return m_dom; }
    QxaCore::CDom* get() const { return m_dom; }

private:
    QxaCore::CDom* m_dom;
};

}  // namespace testsupport

#endif
