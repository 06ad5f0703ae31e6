#include "test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>

TempDir::TempDir()
{
    char tmpl[] = "/tmp/qxa_test_XXXXXX";
    m_path = mkdtemp(tmpl);
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedApp::ScopedApp() : m_app(new CAgentApp), m_previous(wxApp::GetInstance())
{
    wxApp::SetInstance(m_app.get());
}

ScopedApp::~ScopedApp()
{
    wxApp::SetInstance(m_previous);
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

void MakeZip(const std::string& path, const std::map<std::string, std::string>& entries)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    wxFFileOutputStream file(wxString::FromUTF8(path.c_str()), "wb");
    wxZipOutputStream zip(file);
    for (const auto& e : entries) {
        zip.PutNextEntry(wxString::FromUTF8(e.first.c_str()));
        zip.Write(e.second.data(), e.second.size());
    }
    zip.Close();
}

std::string CaptureStderr(const std::function<void()>& fn)
{
    fflush(stderr);
    char tmpl[] = "/tmp/qxa_stderr_XXXXXX";
    int fd = mkstemp(tmpl);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string text = ReadFile(tmpl);
    unlink(tmpl);
    return text;
}
