// Writes the manual page: its source with the OPTIONS entries, made from the
// host's option table, in place of the marker line.
// Usage: qxa_manual_page SOURCE OUTPUT
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "host_options.h"

namespace {

const char _marker[] = ".\\\" The entries of the host's option table go here.";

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
    while (std::getline(in, line)) {
        if (line == _marker) {
            page << ManualOptions();
            placed = true;
        } else {
            page << line << '\n';
        }
    }
    if (!in.eof() || !placed) {
        fprintf(stderr, "qxa_manual_page: %s: %s\n", argv[1], placed ? "unreadable" : "no marker line");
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
