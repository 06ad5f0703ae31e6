// A scratch folder for one test or one benchmark run.
#ifndef TESTSUPPORT_TEMP_DIR_H
#define TESTSUPPORT_TEMP_DIR_H

#include <string>

namespace testsupport {

// A fresh folder (mode 0700) named `<prefix>XXXXXX` in `parent` (by default
// $TMPDIR, else /tmp), removed with everything in it when the object goes;
// links inside are removed, never followed. Throws std::runtime_error when
// the folder cannot be made.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "qxa_test_", const std::string& parent = "");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// The folder TempDir makes, for a caller that removes it itself.
std::string MakeTempFolder(const std::string& prefix = "qxa_test_", const std::string& parent = "");

// Removes `path` and everything below it, following no link; false when
// something is left.
bool RemoveTree(const std::string& path);

}  // namespace testsupport

#endif
