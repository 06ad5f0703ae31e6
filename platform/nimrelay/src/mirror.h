// A repository as an update source for other relays. After a download the
// repository's "mirror" is a link to a folder ".mirror.<tag>" holding the
// publisher's catalogue and signature exactly as they were checked, and the
// catalogue's files that the repository holds, at the catalogue's paths (hard
// links to the packages, or copies where links cannot be made). A plain web
// server over "<repository>/mirror" is then a source whose catalogue every
// relay checks against the publisher's key itself: the relaying repository
// is trusted for nothing. A file the repository does not hold is missing
// there, and a relay asking for it goes on to its next source.
//
// A new folder is made for every download that changes what the mirror holds,
// and the commit turns the link to it in one rename, so a reader sees one
// catalogue with its files, never a mixture; the folders that the link no
// longer names are removed by the same commit, or by the next lock holder.
#pragma once

#include "catalogue.h"
#include "fd.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace nimrelay {

extern const char* const kMirrorName;

// Whether name is the name of a mirror folder (".mirror.<16 hex digits>").
bool isMirrorFolderName(const std::string& name);

// Where each file of a new mirror comes from.
struct MirrorLink {
    std::string path;   // in the catalogue
    bool fromPackages;  // else from the mirror before
    std::string from;   // the name in packages, or the path in the mirror before
};

struct MirrorPlan {
    std::vector<MirrorLink> links;
    bool unchanged = false;  // the mirror before already holds exactly this
};

// What the repository holds of a catalogue's files.
struct MirrorHoldings {
    std::map<std::string, std::string> packages;                  // sha256 -> name in packages
    std::map<std::string, std::string> previous;                  // sha256 -> path in the mirror before
    std::set<std::pair<std::string, std::string>> previousFiles;  // (path, sha256) in the mirror before
    std::string previousText;                                     // its catalogue, empty when none
};

MirrorPlan planMirror(const Catalogue& catalogue, const std::string& text, const MirrorHoldings& holdings);

// The mirror the link names now: its folder's name and catalogue, when it
// has one that parses.
struct CurrentMirror {
    std::string folder;
    std::string text;
    std::optional<Catalogue> catalogue;
};
std::optional<CurrentMirror> readCurrentMirror(int repository);
// Adds the files of the current mirror that are still the very files (the
// same inode) of packages named in kept: the mirror never holds what the
// repository let go. Their digests were checked when they were linked.
void addPreviousHoldings(int repository, const CurrentMirror& current, int packages,
                         const std::vector<std::string>& kept, MirrorHoldings& holdings);

// The current mirror's folder and its files by digest, of those digests
// wanted (the digest its catalogue gives, the size checked): bases for
// patches, which need no further reading, as a patch's result is checked
// against its digest anyway.
struct MirrorFiles {
    Fd folder;
    std::map<std::string, std::string> byDigest;
};
MirrorFiles currentMirrorFiles(int repository, const std::set<std::string>& wanted);

// A new mirror folder being filled; removed again unless kept.
class StagedMirror {
public:
    explicit StagedMirror(int repository) : m_repository(repository) {}
    ~StagedMirror();
    StagedMirror(const StagedMirror&) = delete;
    StagedMirror& operator=(const StagedMirror&) = delete;
    // Makes the folder with the catalogue, its signature (when not empty) and
    // the planned files; false when any of it fails.
    bool build(const MirrorPlan& plan, const std::string& text, const std::string& signature, int packages,
               const std::string& previousFolder);
    const std::string& name() const { return m_name; }
    void keep() { m_kept = true; }

private:
    int m_repository;
    std::string m_name;
    bool m_kept = false;
};

// Points the link at folder (one rename of a new link over it). A "mirror"
// that is no link is left alone.
bool switchMirror(int repository, const std::string& folder);
// The mirror folder the link names; empty when there is none.
std::string mirrorLinkTarget(int repository);
// Removes the mirror folders that the link does not name.
void removeStaleMirrors(int repository);
// Removes a folder below another and everything in it, following no link.
bool removeTreeBeneath(int folder, const std::string& name);

}  // namespace nimrelay
