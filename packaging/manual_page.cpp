// Writes the manual page: its source with the OPTIONS entries and the
// configuration keys, made from the host's tables, in place of their marker
// lines.
// Usage: qxa_manual_page SOURCE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host_keys.h"
#include "host_options.h"

namespace {

const char _marker[] = ".\\\" The entries of the host's option table go here.";
const char _keysMarker[] = ".\\\" The entries of the host's configuration key table go here.";

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: qxa_manual_page SOURCE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in.is_open()) {
        fprintf(stderr, "qxa_manual_page: %s: cannot open\n", argv[1]);
        return 1;
    }
    std::ostringstream page;
    std::string line;
    bool placed = false;
    bool keysPlaced = false;
    while (std::getline(in, line)) {
        if (line == _marker) {
            page << ManualOptions();
            placed = true;
        } else if (line == _keysMarker) {
            page << ManualKeys();
            keysPlaced = true;
        } else {
            page << line << '\n';
        }
    }
    if (!in.eof() || !placed || !keysPlaced) {
        fprintf(stderr, "qxa_manual_page: %s: %s\n", argv[1], in.eof() ? "a marker line is missing" : "unreadable");
        return 1;
    }
    std::ofstream out(argv[2], std::ios::trunc);
    out << page.str();
    out.close();
    if (!out) {
        fprintf(stderr, "qxa_manual_page: %s: not written\n", argv[2]);
        return 1;
    }
    return 0;
}
