// The file-system side of an unpack: a staging folder beside the files it
// replaces, a plan written before the first change, rename-based commit with
// the replaced files kept until the end, and undo. Every path below the
// destination is reached one folder at a time through descriptors, so a
// symbolic link there is never followed.
#ifndef QXA_CORE_UNZIP_STAGING_H
#define QXA_CORE_UNZIP_STAGING_H

#include <map>
#include <set>
#include <string>

#include <sys/types.h>

#include "unzip_rules.h"

namespace QxaCore {
namespace detail {

class CUnzipStaging {
public:
    CUnzipStaging() = default;
    ~CUnzipStaging();
    CUnzipStaging(const CUnzipStaging&) = delete;
    CUnzipStaging& operator=(const CUnzipStaging&) = delete;

    // Opens the destination folder; false with errno set.
    bool OpenDestination(const std::string& destDir);

    // What stands in the way of writing `relative` (a file, or a folder when
    // `folder`), empty when nothing does; folders still to be made are added
    // to `plan` once, parents first.
    std::string DestinationProblem(const std::string& relative, bool folder, UnzipPlan& plan);

    // Undoes and removes what an interrupted unpack left, then creates an
    // empty staging folder; false with errno set.
    bool Begin();
    // A new staged file for entry `index`; -1 with errno set.
    int CreateStaged(size_t index);
    // The staging folder, open from Begin on.
    int StagingFolder() const { return m_staging; }

    // Puts the staged files in place as `plan` says, all or none. On failure
    // everything is undone and `failed`/errno tell which path failed and why.
    bool Commit(const UnzipPlan& plan, std::string& failed);
    // Removes the staging folder and what it holds.
    void Discard();

    // What is found of an interrupted unpack when the destination is opened.
    enum class Leftover { None, Debris, RolledBack, BadPlan };
    Leftover Recover();

    // Deletes the file or link `relative`; never a folder, never through a link.
    bool RemoveFile(const std::string& relative);

private:
    int OpenFolder(const std::string& relative);
    // A folder below the destination opened once and kept for the rest of
    // the unpack (the descriptor stays the object's); -1 with errno set.
    int HeldFolder(const std::string& relative);
    // Keeps the open folder `fd` (taken over) as `relative`.
    void Hold(const std::string& relative, int fd);
    void ReleaseFolders();
    // What stands in the way of a file `name` in the open folder `folder`.
    static std::string FileProblem(int folder, const std::string& name);
    bool MakeFolder(const std::string& relative);
    bool PutInPlace(const UnzipPlan::File& file);
    void Undo(const UnzipPlan& plan);
    void FlushFolders(const std::set<std::string>& folders);
    bool WritePlan(const UnzipPlan& plan);
    bool StagedExists(const std::string& name);

    int m_dest = -1;
    int m_staging = -1;
    dev_t m_device = 0;
    std::set<std::string> m_planned;
    std::map<std::string, int> m_held;
};

}  // namespace detail
}  // namespace QxaCore

#endif
