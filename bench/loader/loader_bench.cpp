// Compares `require` of many small modules from one zip archive through the
// core library's archive searcher with the same modules as plain files through
// the stock lua5.2 interpreter's file searcher. Only the requires are timed,
// by the same Lua script on both sides.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <lua.hpp>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include "qxa_core/qxa_core.h"

namespace {

struct Figures {
    double first = 0, median = 0, best = 0;
    bool ok = false;
};

std::string ModuleSource(int i)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "local M = {}\n"
                  "M.id = %d\n"
                  "M.name = \"mod%03d\"\n"
                  "function M.describe(x) return M.name .. \":\" .. tostring(x) end\n"
                  "function M.add(a, b) return a + b + M.id end\n"
                  "return M\n",
                  i, i);
    return buf;
}

bool Prepare(const std::string& dir, int count, std::string& archive)
{
    std::string files = dir + "/files/bench";
    if (!wxFileName::Mkdir(files, 0700, wxPATH_MKDIR_FULL))
        return false;
    archive = dir + "/modules.qxe";
    wxFFileOutputStream out(archive, "wb");
    wxZipOutputStream zip(out);
    for (int i = 1; i <= count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bench/mod%03d.lua", i);
        std::string src = ModuleSource(i);
        zip.PutNextEntry(name);
        zip.Write(src.data(), src.size());
        wxFFileOutputStream file(dir + "/files/" + name, "wb");
        file.Write(src.data(), src.size());
        if (!file.Close())
            return false;
    }
    return zip.Close() && out.Close();
}

bool Parse(const wxString& text, Figures& f)
{
    f.ok = std::sscanf(text.utf8_str(), "%lf %lf %lf", &f.first, &f.median, &f.best) == 3;
    return f.ok;
}

Figures RunArchive(const std::string& archive, int count, int rounds)
{
    Figures f;
    QxaCore::CDom* dom = QxaCore::CDom::New(nullptr, nullptr, nullptr, false);
    dom->Set("app.lua.zippath", archive);
    {
        QxaCore::CLuaInterpreter lua(false, "bench.lua", true);
        dom->RegisterLoader(lua.L());
        wxFFileInputStream script(LOADER_BENCH_SCRIPT);
        wxString text;
        wxStringOutputStream out(&text);
        lua_State* L = lua.L();
        std::string c = std::to_string(count), r = std::to_string(rounds);
        lua_pushstring(L, c.c_str());
        lua_pushstring(L, r.c_str());
        if (lua.RunScript(script, 2, 0, "@require_bench.lua", &out) != 0)
            std::fprintf(stderr, "archive run failed: %s\n", static_cast<const char*>(lua.GetErrorInfo().utf8_str()));
        else
            Parse(text, f);
    }
    delete dom;
    return f;
}

Figures RunStock(const std::string& dir, int count, int rounds, const std::string& prefix)
{
    Figures f;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir((dir + "/files").c_str()) != 0)
        return f;
    wxArrayString args;
    args.Add(LOADER_BENCH_SCRIPT);
    args.Add(std::to_string(count));
    args.Add(std::to_string(rounds));
    args.Add(prefix);
    wxString output, error;
    int code = 0;
    if (QxaCore::Execute("lua5.2", args, output, code, error))
        Parse(output, f);
    else
        std::fprintf(stderr, "lua5.2 run failed: %s\n", static_cast<const char*>(error.utf8_str()));
    if (chdir(cwd) != 0)
        f.ok = false;
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    if (count < 1 || count > 999 || rounds < 1) {
        std::fprintf(stderr, "usage: %s [MODULES (1-999)] [ROUNDS]\n", argv[0]);
        return 2;
    }
    wxInitializer wx;
    char tmpl[] = "/tmp/loader_bench.XXXXXX";
    if (!wx.IsOk() || !mkdtemp(tmpl))
        return 1;
    std::string dir = tmpl, archive;
    if (!Prepare(dir, count, archive)) {
        std::fprintf(stderr, "cannot write the modules under %s\n", dir.c_str());
        return 1;
    }

    // Three alternating repetitions; each side keeps its quietest one, so a
    // burst of load on a shared machine does not decide the comparison.
    Figures zip, stock, direct;
    auto keep = [](Figures& kept, const Figures& f) {
        if (f.ok && (!kept.ok || f.median < kept.median))
            kept = f;
    };
    for (int rep = 0; rep < 3; ++rep) {
        keep(zip, RunArchive(archive, count, rounds));
        keep(stock, RunStock(dir, count, rounds, ""));
        keep(direct, RunStock(dir, count, rounds, dir + "/files/?.lua"));
    }
    wxFileName::Rmdir(dir, wxPATH_RMDIR_RECURSIVE);
    if (!zip.ok || !stock.ok || !direct.ok)
        return 1;

    std::printf("require of %d modules, %d rounds, quietest of 3 runs; "
                "microseconds per module (first round / median round / best round)\n",
                count, rounds);
    std::printf("  archive searcher (one .qxe)           %8.2f %8.2f %8.2f\n", zip.first, zip.median, zip.best);
    std::printf("  stock lua5.2, default path (./?.lua)  %8.2f %8.2f %8.2f\n", stock.first, stock.median,
                stock.best);
    std::printf("  stock lua5.2, module folder first     %8.2f %8.2f %8.2f\n", direct.first, direct.median,
                direct.best);
    std::printf("ratio archive/stock (median): %.2f against the default path, %.2f against the folder first\n",
                zip.median / stock.median, zip.median / direct.median);
    return 0;
}
