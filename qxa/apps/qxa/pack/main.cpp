// qxa-pack: builds an application archive (<appname>.qxe) from a folder of
// Lua modules, and optionally its version file and a plugin package holding
// both. The same folder always gives the same bytes.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "agent_version.h"
#include "pack_files.h"
#include "pack_rules.h"

namespace {

const char* const kUsage = "usage: qxa-pack [--library] [--version MAJOR.MINOR.PATCH-BUILD] [--plugin PACKAGE.qxp]\n"
                           "                SOURCE_DIR ARCHIVE.qxe\n"
                           "\n"
                           "Packs every *.lua file below SOURCE_DIR (hidden names left out) into ARCHIVE.qxe,\n"
                           "named as the agent's archive searcher finds modules: a.b is a/b.lua or a/b/init.lua.\n"
                           "The archive must hold the application module <appname>.lua or <appname>/init.lua,\n"
                           "where <appname> is the archive's name without .qxe, unless --library is given.\n"
                           "\n"
                           "  --library        the archive holds modules only, no application module\n"
                           "  --version V      also write ARCHIVE.qxe.version with the line \"version: V\";\n"
                           "                   V must carry the agent's own 11.0.0 (11.0.0-BUILD)\n"
                           "  --plugin FILE    also write the plugin package FILE (*.qxp) that installs the\n"
                           "                   archive (and its version file) as qxa_core/<appname>.qxe\n"
                           "  -h, --help       print this text\n"
                           "\n"
                           "Entries are sorted by name and carry a fixed time (1980-01-01 00:00) and mode\n"
                           "(0644, or 0755 for executable files), so the same files give the same bytes.\n"
                           "Nothing is written when anything is refused: links, pipes, devices, names the\n"
                           "agent's readers refuse, Lua files no require can load, and files over 256 MiB.\n"
                           "Status: 0 written, 1 refused (reasons on standard error), 2 bad command line.\n";

// Prints the complaint and then the usage text on standard error, and gives status 2, the
// bad-command-line status that kUsage documents.
int _usage_error(const std::string& text)
{
    std::fprintf(stderr, "qxa-pack: %s\n%s", text.c_str(), kUsage);
    return 2;
}

// The parsed command line; an empty version or plugin means that output is not wanted.
struct Request {
    bool library = false;
    std::string version;
    std::string plugin;
    std::string source;
    std::string archive;
};

}  // namespace

int main(int argc, char** argv)
{
    Request request;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // Takes the next word as the option's value and moves i past it. It returns false when the
        // option is the last word, e.g. 'qxa-pack --version' with nothing after it.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        if (word == "-h" || word == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (word == "--library") {
            request.library = true;
        } else if (word == "--version") {
            if (!value(request.version))
                return _usage_error("--version needs a value");
        } else if (word == "--plugin") {
            if (!value(request.plugin))
                return _usage_error("--plugin needs a value");
        } else if (word == "--") {
            // After '--' every remaining word is positional, so a folder whose name starts with
            // '-' can still be given.
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (word.size() > 1 && word[0] == '-') {
            return _usage_error("unknown option " + word);
        } else {
            positional.push_back(word);
        }
    }
    if (positional.size() != 2)
        return _usage_error("give the source folder and the archive");
    request.source = positional[0];
    request.archive = positional[1];

    // Each check adds a line to problems instead of stopping, so one run reports every refusal it
    // finds. Nothing is written unless problems stays empty.
    std::vector<std::string> problems;
    std::string appName;
    // appName is set as soon as the name ends in .qxe with something before it, even when a later
    // check on that name fails.
    std::string problem = qxapack::ArchiveNameProblem(request.archive, appName);
    if (!problem.empty())
        problems.push_back(request.archive + ": " + problem);
    if (!request.version.empty()) {
        // An empty version skips this check; the version file is then neither written nor packed.
        problem = qxapack::VersionProblem(request.version, QXA_VERSION_MAJOR, QXA_VERSION_MINOR, QXA_VERSION_PATCH);
        if (!problem.empty())
            problems.push_back("--version " + request.version + ": " + problem);
    }
    // The agent's own MAJOR.MINOR.PATCH, e.g. "11.0.0", which a plugin package's name must carry.
    const std::string ours = std::to_string(QXA_VERSION_MAJOR) + "." + std::to_string(QXA_VERSION_MINOR) + "." +
                             std::to_string(QXA_VERSION_PATCH);
    if (!request.plugin.empty()) {
        problem = qxapack::PluginNameProblem(request.plugin, ours);
        if (!problem.empty())
            problems.push_back(request.plugin + ": " + problem);
    }

    std::vector<qxapack::PackEntry> entries;
    // true reads the folder as an application archive: only non-hidden .lua files, returned sorted
    // by name.
    qxapack::CollectSources(request.source, true, entries, problems);
    std::vector<std::string> names;
    for (const qxapack::PackEntry& entry : entries)
        names.push_back(entry.name);
    // Each a/init.lua that a plain a.lua shadows becomes one problem line.
    for (const std::string& clash : qxapack::ModuleClashes(names))
        problems.push_back(request.source + "/" + clash);
    // Runs only when nothing else was refused and appName was set, so a bad archive name is not
    // reported a second time as a missing module.
    if (problems.empty() && !request.library && !appName.empty()) {
        std::set<std::string> modules;
        // Module names as require sees them: 'app.lua' and 'app/init.lua' both give 'app'.
        for (const std::string& name : names)
            modules.insert(qxapack::ModuleNameOf(name));
        if (!modules.count(appName))
            problems.push_back(request.source + ": no application module '" + appName + "' (" + appName + ".lua or " +
                               appName + "/init.lua); give --library for an archive of modules only");
    }

    std::string error;
    std::string archive;
    if (problems.empty()) {
        // Builds the whole archive in memory. On refusal error is set and the result is empty.
        archive = qxapack::ZipImage(entries, qxapack::kMaxArchiveBytes, error);
        if (!error.empty())
            problems.push_back(request.archive + ": " + error);
    }
    // The version file's whole text, e.g. "version: 11.0.0-7\n"; empty when no --version was
    // given.
    const std::string versionText = request.version.empty() ? "" : "version: " + request.version + "\n";
    std::string package;
    if (problems.empty() && !request.plugin.empty()) {
        // The package holds the archive as qxa_core/<appname>.qxe, with the version file beside it
        // when there is one; neither is marked executable.
        std::vector<qxapack::PackEntry> contents{{"qxa_core/" + appName + ".qxe", archive, false}};
        if (!versionText.empty())
            contents.push_back({"qxa_core/" + appName + ".qxe.version", versionText, false});
        // Sorted so the package's bytes do not depend on the order entries were pushed: ".qxe"
        // sorts before ".qxe.version".
        qxapack::SortEntries(contents);
        package = qxapack::ZipImage(contents, qxapack::kMaxPackageBytes, error);
        if (!error.empty())
            problems.push_back(request.plugin + ": " + error);
    }
    // Every problem is listed before the refusal, and no file has been touched yet.
    if (!problems.empty()) {
        for (const std::string& line : problems)
            std::fprintf(stderr, "qxa-pack: %s\n", line.c_str());
        std::fprintf(stderr, "qxa-pack: nothing written\n");
        return 1;
    }

    // The outputs are replaced one at a time, and the chain stops at the first failure; an output
    // already renamed into place stays as written.
    if (!qxapack::ReplaceFile(request.archive, archive, error) ||
        (!versionText.empty() && !qxapack::ReplaceFile(request.archive + ".version", versionText, error)) ||
        (!request.plugin.empty() && !qxapack::ReplaceFile(request.plugin, package, error))) {
        std::fprintf(stderr, "qxa-pack: %s\n", error.c_str());
        return 1;
    }
    // The count is of the .lua files packed, which are reported as modules.
    std::printf("%s: %zu modules\n", request.archive.c_str(), entries.size());
    if (!versionText.empty())
        std::printf("%s.version: version: %s\n", request.archive.c_str(), request.version.c_str());
    if (!request.plugin.empty())
        std::printf("%s: qxa_core/%s.qxe%s\n", request.plugin.c_str(), appName.c_str(),
                    versionText.empty() ? "" : " and its version file");
    return 0;
}
