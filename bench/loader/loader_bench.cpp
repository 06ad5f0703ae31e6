// Compares `require` through the core library's archive searcher with the
// stock lua5.2 interpreter's file searcher, timing only the requires with the
// same Lua script on both sides (processor time, so the failed opens of the
// file searcher count as well as our own work):
//  - many small modules in one archive, against the same modules as plain
//    files found through the default path (./?.lua) and with their folder put
//    first on package.path;
//  - N archives of one module each, against N folders of one module each on
//    package.path, at N = 10, 100 and 1,000;
//  - and, as the part no searcher can save, the stock interpreter compiling
//    and running the same sources from memory.
// The last line sums it up with the load average, for unattended runs.
// Each comparison runs its sides in alternating blocks (5 by default) and
// compares them block by block, reporting the median ratio and its range, so
// a burst of load on a shared machine does not decide it.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <utility>
#include <string>
#include <vector>

#include <unistd.h>

#include <lua.hpp>
#include <wx/init.h>
#include <wx/sstream.h>
#include <wx/wfstream.h>

#include "qxa_core/qxa_core.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/zip_writer.h"

namespace {

struct Figures {
    double first = 0, median = 0, best = 0;
    bool ok = false;
};

std::string _module_source(int i)
{
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "local M = {}\n"
                  "M.id = %d\n"
                  "M.name = \"mod%04d\"\n"
                  "function M.describe(x) return M.name .. \":\" .. tostring(x) end\n"
                  "function M.add(a, b) return a + b + M.id end\n"
                  "return M\n",
                  i, i);
    return buf;
}

std::string _entry_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "bench/mod%04d.lua", i);
    return name;
}

bool _write_module_file(const std::string& root, int i)
{
    return testsupport::WriteFile(root + "/" + _entry_name(i), _module_source(i));
}

// Writes an archive holding the modules first..last, compressed as a zip
// tool would.
bool _write_archive(const std::string& path, int first, int last)
{
    std::vector<testsupport::ZipEntry> entries;
    for (int i = first; i <= last; ++i)
        entries.push_back({_entry_name(i), _module_source(i)});
    return testsupport::WriteFile(path, testsupport::ZipBytes(entries));
}

bool _parse(const wxString& text, Figures& f)
{
    f.ok = std::sscanf(text.utf8_str(), "%lf %lf %lf", &f.first, &f.median, &f.best) == 3;
    return f.ok;
}

Figures _run_archives(const std::string& zippath, int count, int rounds)
{
    Figures f;
    QxaCore::CDom* dom = QxaCore::CDom::New(nullptr, nullptr, nullptr, false);
    dom->Set("app.lua.zippath", zippath);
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
            _parse(text, f);
    }
    delete dom;
    return f;
}

// The stock interpreter, started in `cwd` with `prefix` in front of its path.
Figures _run_stock(const std::string& cwd, int count, int rounds, const std::string& prefix)
{
    Figures f;
    char saved[4096];
    if (!getcwd(saved, sizeof saved) || chdir(cwd.c_str()) != 0)
        return f;
    wxArrayString args;
    args.Add(LOADER_BENCH_SCRIPT);
    args.Add(std::to_string(count));
    args.Add(std::to_string(rounds));
    args.Add(prefix);
    wxString output, error;
    int code = 0;
    if (QxaCore::Execute("lua5.2", args, output, code, error))
        _parse(output, f);
    else
        std::fprintf(stderr, "lua5.2 run failed: %s\n", static_cast<const char*>(error.utf8_str()));
    if (chdir(saved) != 0)
        f.ok = false;
    return f;
}

// Each side's figures, one per block.
using Blocks = std::vector<std::vector<Figures>>;

// Runs every side once per block, `blocks` times; the side that starts a
// block turns from block to block, so none always runs right after another.
bool _alternate(const std::vector<std::function<Figures()>>& sides, int blocks, Blocks& runs)
{
    runs.assign(sides.size(), {});
    for (int b = 0; b < blocks; ++b) {
        for (size_t k = 0; k < sides.size(); ++k) {
            size_t i = (static_cast<size_t>(b) + k) % sides.size();
            Figures f = sides[i]();
            if (!f.ok)
                return false;
            runs[i].push_back(f);
        }
    }
    return true;
}

double _median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A side's median round: the median over its blocks.
double _typical(const std::vector<Figures>& side)
{
    std::vector<double> medians;
    for (const Figures& f : side)
        medians.push_back(f.median);
    return _median(medians);
}

// Side `a` against side `b`, block by block (load changes slowly, so the two
// runs of a block share it): the median ratio and the range.
struct Ratio {
    double median = 0, low = 0, high = 0;
};

Ratio _compare(const std::vector<Figures>& a, const std::vector<Figures>& b)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        ratios.push_back(a[i].median / b[i].median);
    Ratio r;
    r.median = _median(ratios);
    r.low = *std::min_element(ratios.begin(), ratios.end());
    r.high = *std::max_element(ratios.begin(), ratios.end());
    return r;
}

// What the summary line reports.
struct Summary {
    double archive = 0, stockDefault = 0, stockFirst = 0, compileOnly = 0;
    Ratio toDefault, toFirst, compileShare;
    std::vector<std::pair<int, Ratio>> manyRatios;
};

std::string _load_average()
{
    double load[3];
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

bool _one_archive(const std::string& dir, int count, int rounds, int blocks, Summary& summary)
{
    std::string archive = dir + "/modules.qxe", files = dir + "/files";
    if (!_write_archive(archive, 1, count))
        return false;
    for (int i = 1; i <= count; ++i)
        if (!_write_module_file(files, i))
            return false;
    Blocks runs;
    if (!_alternate({[&] { return _run_archives(archive, count, rounds); },
                     [&] { return _run_stock(files, count, rounds, ""); },
                     [&] { return _run_stock(files, count, rounds, files + "/?.lua"); },
                     [&] { return _run_stock(files, count, rounds, "memory:" + files); }},
                    blocks, runs))
        return false;
    summary.archive = _typical(runs[0]);
    summary.stockDefault = _typical(runs[1]);
    summary.stockFirst = _typical(runs[2]);
    summary.compileOnly = _typical(runs[3]);
    summary.toDefault = _compare(runs[0], runs[1]);
    summary.toFirst = _compare(runs[0], runs[2]);
    summary.compileShare = _compare(runs[3], runs[2]);
    std::printf("%d modules in one archive, %d rounds, %d blocks; microseconds per module (median round, median of "
                "blocks); ratios block by block (median, range)\n",
                count, rounds, blocks);
    std::printf("  archive searcher                        %8.2f\n", summary.archive);
    std::printf("  stock, default path (./?.lua)           %8.2f   ratio %.2f (%.2f-%.2f)\n", summary.stockDefault,
                summary.toDefault.median, summary.toDefault.low, summary.toDefault.high);
    std::printf("  stock, module folder first              %8.2f   ratio %.2f (%.2f-%.2f)\n", summary.stockFirst,
                summary.toFirst.median, summary.toFirst.low, summary.toFirst.high);
    std::printf("  stock, compile and run from memory      %8.2f   share of folder first %.2f (%.2f-%.2f)\n",
                summary.compileOnly, summary.compileShare.median, summary.compileShare.low, summary.compileShare.high);
    return true;
}

bool _many_archives(const std::string& dir, int count, int rounds, int blocks, Summary& summary)
{
    std::string zippath, luapath;
    for (int i = 1; i <= count; ++i) {
        std::string archive = dir + "/archives/a" + std::to_string(i) + ".qxe";
        std::string folder = dir + "/folders/f" + std::to_string(i);
        if (!_write_archive(archive, i, i) || !_write_module_file(folder, i))
            return false;
        zippath += (i > 1 ? ";" : "") + archive;
        luapath += (i > 1 ? ";" : "") + folder + "/?.lua";
    }
    Blocks runs;
    if (!_alternate({[&] { return _run_archives(zippath, count, rounds); },
                     [&] { return _run_stock(dir, count, rounds, luapath); }},
                    blocks, runs))
        return false;
    Ratio r = _compare(runs[0], runs[1]);
    std::printf("%5d archives of one module    %8.2f   vs %5d folders of one module %9.2f   ratio %.2f (%.2f-%.2f)\n",
                count, _typical(runs[0]), count, _typical(runs[1]), r.median, r.low, r.high);
    summary.manyRatios.emplace_back(count, r);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int count = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    int blocks = argc > 3 ? std::atoi(argv[3]) : 5;
    if (count < 1 || count > 9999 || rounds < 1 || blocks < 1) {
        std::fprintf(stderr, "usage: %s [MODULES (1-9999)] [ROUNDS] [BLOCKS]\n", argv[0]);
        return 2;
    }
    wxInitializer wx;
    if (!wx.IsOk())
        return 1;
    testsupport::TempDir scratch("loader_bench.");
    const std::string& dir = scratch.path();
    std::string loadBefore = _load_average();
    Summary summary;
    bool ok = _one_archive(dir + "/one", count, rounds, blocks, summary);
    if (ok)
        std::printf("require per module, median round, microseconds; each module in an archive or folder of its own\n");
    for (int n : {10, 100, 1000}) {
        // Fewer rounds where one round already takes long.
        ok = ok && _many_archives(dir + "/many" + std::to_string(n), n, std::max(3, rounds * 10 / n), blocks, summary);
    }
    if (!ok) {
        std::fprintf(stderr, "benchmark failed\n");
        return 1;
    }
    std::printf("goal: every ratio <= 0.5\n");
    std::printf("summary: require per module (median, us): archive %.2f, stock folder first %.2f (ratio %.2f, blocks "
                "%.2f-%.2f), stock default path %.2f (ratio %.2f), compile alone %.2f (%.2f of stock folder first);",
                summary.archive, summary.stockFirst, summary.toFirst.median, summary.toFirst.low, summary.toFirst.high,
                summary.stockDefault, summary.toDefault.median, summary.compileOnly, summary.compileShare.median);
    for (const auto& r : summary.manyRatios)
        std::printf(" %d archives ratio %.2f;", r.first, r.second.median);
    std::printf(" load average %s -> %s\n", loadBefore.c_str(), _load_average().c_str());
    return 0;
}
