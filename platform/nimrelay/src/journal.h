// The commit record of a download. Written in full and flushed before any
// file is renamed into place, it lets the next operation finish a commit that
// a crash cut short:
//
//   nimrelay-journal 1
//   rename <temporary> <final>   files in "packages"
//   index <temporary>            the new server.ini, in the repository folder
//   state <temporary>            the new record of accepted catalogues
//   drop <file>                  a superseded file, relative to the repository
//   mirror <folder>              the new mirror folder the link is to name (see mirror.h)
//   end
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimrelay {

struct Journal {
    std::vector<std::pair<std::string, std::string>> renames;
    std::string index;
    std::string state;
    std::vector<std::string> dropped;
    std::string mirror;
};

std::string formatJournal(const Journal& journal);
// Nothing unless the text is complete and every name stays where it belongs.
std::optional<Journal> parseJournal(const std::string& text);

}  // namespace nimrelay
