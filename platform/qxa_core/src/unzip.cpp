#include "qxa_core/qxa_core.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/filename.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "internal.h"

namespace QxaCore {

namespace {

// The entry name exactly as stored in its local header. The framework drops
// a leading "/" from names, which would hide an absolute entry.
bool RawEntryName(int fd, wxFileOffset offset, std::string& name)
{
    unsigned char header[30];
    if (offset < 0 || ::pread(fd, header, sizeof header, offset) != static_cast<ssize_t>(sizeof header))
        return false;
    if (header[0] != 'P' || header[1] != 'K' || header[2] != 3 || header[3] != 4)
        return false;
    size_t length = header[26] | (header[27] << 8);
    name.resize(length);
    return length == 0 ||
           ::pread(fd, &name[0], length, offset + 30) == static_cast<ssize_t>(length);
}

struct Planned {
    std::unique_ptr<wxZipEntry> entry;
    std::string relative;
};

bool WriteEntry(wxZipInputStream& zip, wxZipEntry& entry, const wxString& dest)
{
    wxFileName target(dest);
    wxString dir = target.GetPath();
    if (!dir.empty() && !wxFileName::DirExists(dir) && !wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL)) {
        wxLogError("Cannot create the folder '%s'", dir);
        return false;
    }
    std::string final(dest.fn_str());
    std::string temp = final + ".XXXXXX";
    int fd = ::mkstemp(&temp[0]);
    if (fd < 0) {
        wxLogSysError("Cannot create a file beside '%s'", dest);
        return false;
    }
    bool ok = zip.OpenEntry(entry);
    wxFileOffset total = 0;
    char buf[16384];
    while (ok) {
        zip.Read(buf, sizeof buf);
        size_t n = zip.LastRead();
        for (size_t done = 0; done < n && ok;) {
            ssize_t w = ::write(fd, buf + done, n - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                wxLogSysError("Cannot write '%s'", dest);
                ok = false;
            } else {
                done += static_cast<size_t>(w);
            }
        }
        total += static_cast<wxFileOffset>(n);
        if (zip.GetLastError() == wxSTREAM_EOF)
            break;
        if (zip.GetLastError() != wxSTREAM_NO_ERROR || n == 0) {
            wxLogError("Damaged entry '%s' in the archive", entry.GetInternalName());
            ok = false;
        }
    }
    zip.CloseEntry();
    if (ok && total != entry.GetSize()) {
        wxLogError("Damaged entry '%s' in the archive", entry.GetInternalName());
        ok = false;
    }
    mode_t mode = static_cast<mode_t>(entry.GetMode()) & 0755;
    ok = ok && ::fchmod(fd, mode ? mode | 0600 : 0644) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), final.c_str()) != 0) {
        wxLogSysError("Cannot put '%s' in place", dest);
        ok = false;
    }
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

bool Unzip(const wxString& zipFile, const wxString& destDir, UnzipCallback callback, void* context)
{
    int fd = ::open(zipFile.fn_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        wxLogSysError("Cannot open the archive '%s'", zipFile);
        return false;
    }
    FILE* fp = ::fdopen(::dup(fd), "rb");
    if (!fp) {
        ::close(fd);
        wxLogSysError("Cannot open the archive '%s'", zipFile);
        return false;
    }
    wxZipInputStream zip(new wxFFileInputStream(fp), wxConvUTF8);

    // Every entry is checked before anything is written, so a hostile archive
    // leaves the destination untouched.
    std::vector<Planned> plan;
    bool hostile = false;
    {
        wxLogNull quiet;
        while (wxZipEntry* e = zip.GetNextEntry()) {
            Planned p;
            p.entry.reset(e);
            std::string raw, relative;
            bool readable = RawEntryName(fd, e->GetOffset(), raw);
            if (!readable || !detail::SafeRelativePath(raw, relative) ||
                !detail::SafeRelativePath(detail::ToUtf8(e->GetInternalName()), p.relative)) {
                hostile = true;
                wxLogWarning("Refusing entry '%s' of '%s': it leaves the destination folder",
                             readable ? detail::FromUtf8(raw) : e->GetInternalName(), zipFile);
                continue;
            }
            plan.push_back(std::move(p));
        }
    }
    bool readable = zip.GetLastError() == wxSTREAM_EOF;
    ::close(fd);
    if (!readable) {
        wxLogError("'%s' is not a readable zip archive", zipFile);
        return false;
    }
    if (hostile)
        return false;

    wxString base = destDir;
    if (callback) {
        wxString probe = base;
        if (!callback(context, nullptr, &probe))
            return false;
    }
    for (Planned& p : plan) {
        wxString dest = base + "/" + detail::FromUtf8(p.relative);
        if (callback && !callback(context, p.entry.get(), &dest))
            continue;
        if (p.entry->IsDir()) {
            if (!wxFileName::DirExists(dest) && !wxFileName::Mkdir(dest, 0755, wxPATH_MKDIR_FULL)) {
                wxLogError("Cannot create the folder '%s'", dest);
                return false;
            }
            continue;
        }
        if (!WriteEntry(zip, *p.entry, dest))
            return false;
    }
    return true;
}

}  // namespace QxaCore
