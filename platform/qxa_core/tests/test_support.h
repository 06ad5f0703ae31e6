// Helpers for the core library's tests: the shared test helpers, byte patches
// of written archives and the root domain store.
#ifndef QXA_CORE_TEST_SUPPORT_H
#define QXA_CORE_TEST_SUPPORT_H

#include <string>

#include "qxa_core/qxa_core.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_writer.h"

namespace testsupport {

// Replaces every occurrence of `from` by `to` (same length) in the file's bytes;
// used to give entries names that a zip writer would clean up.
void PatchBytes(const std::string& path, const std::string& from, const std::string& to);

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
