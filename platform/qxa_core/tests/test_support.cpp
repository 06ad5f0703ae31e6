#include "test_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <sys/stat.h>

#include <wx/filename.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <zlib.h>

namespace testsupport {

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qxa_core_test.XXXXXX";
    if (!::mkdtemp(&tmpl[0]))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE);
}

void WriteZip(const std::string& path, const std::vector<ZipItem>& items)
{
    wxFFileOutputStream file(path, "wb");
    if (!file.IsOk())
        throw std::runtime_error("cannot create " + path);
    wxZipOutputStream zip(file);
    for (const ZipItem& item : items) {
        if (!item.name.empty() && item.name.back() == '/') {
            zip.PutNextDirEntry(wxString::FromUTF8(item.name));
            continue;
        }
        auto* entry = new wxZipEntry(wxString::FromUTF8(item.name));
        entry->SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
        entry->SetMode(item.mode);
        zip.PutNextEntry(entry);
        zip.Write(item.content.data(), item.content.size());
    }
    if (!zip.Close() || !file.Close())
        throw std::runtime_error("cannot write " + path);
}

namespace {

void Put16(std::string& out, unsigned v)
{
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t v)
{
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

}  // namespace

std::string StoredZipBytes(const std::vector<ZipItem>& items, const std::string& comment)
{
    std::string out, directory;
    for (const ZipItem& item : items) {
        uint32_t crc = static_cast<uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(item.content.data()), static_cast<uInt>(item.content.size())));
        uint32_t offset = static_cast<uint32_t>(out.size());
        uint32_t size = static_cast<uint32_t>(item.content.size());
        Put32(out, 0x04034b50);
        for (unsigned v : {20u, 0u, 0u, 0u, 0u})
            Put16(out, v);
        Put32(out, crc);
        Put32(out, size);
        Put32(out, size);
        Put16(out, static_cast<unsigned>(item.name.size()));
        Put16(out, 0);
        out += item.name + item.content;

        Put32(directory, 0x02014b50);
        for (unsigned v : {0x0314u, 20u, 0u, 0u, 0u, 0u})
            Put16(directory, v);
        Put32(directory, crc);
        Put32(directory, size);
        Put32(directory, size);
        for (unsigned v : {static_cast<unsigned>(item.name.size()), 0u, 0u, 0u, 0u})
            Put16(directory, v);
        Put32(directory, static_cast<uint32_t>(item.mode) << 16);
        Put32(directory, offset);
        directory += item.name;
    }
    uint32_t directoryOffset = static_cast<uint32_t>(out.size());
    out += directory;
    Put32(out, 0x06054b50);
    for (unsigned v : {0u, 0u, static_cast<unsigned>(items.size()), static_cast<unsigned>(items.size())})
        Put16(out, v);
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, directoryOffset);
    Put16(out, static_cast<unsigned>(comment.size()));
    return out + comment;
}

void PatchBytes(const std::string& path, const std::string& from, const std::string& to)
{
    if (from.size() != to.size())
        throw std::runtime_error("patch must keep the length");
    std::string bytes = ReadFile(path);
    size_t pos = 0, count = 0;
    while ((pos = bytes.find(from, pos)) != std::string::npos) {
        bytes.replace(pos, from.size(), to);
        pos += to.size();
        ++count;
    }
    if (count == 0)
        throw std::runtime_error("nothing to patch in " + path);
    WriteFile(path, bytes);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (struct dirent* e = ::readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

RootDom::RootDom()
{
    bool created = false;
    m_dom = QxaCore::CDom::New(nullptr, nullptr, &created, false);
    if (!created)
        throw std::runtime_error("a root store was left over by another test");
}

RootDom::~RootDom()
{
    delete m_dom;
}

}  // namespace testsupport
