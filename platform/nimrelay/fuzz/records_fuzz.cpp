// The relay's parsers of text that others may write: catalogues, server.ini,
// commit journals and sources.txt. Whatever they accept must format and parse
// back alike.
#include "catalogue.h"
#include "index.h"
#include "journal.h"
#include "versions.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Gives the same bytes to every parser, where any crash fails the run; std::abort marks text that
// was accepted but does not survive formatting and parsing again.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto catalogue = nimrelay::parseCatalogue(text)) {
        // The results are not used; the calls run these checks over any catalogue that parses.
        nimrelay::isFullyDescribed(*catalogue);
        nimrelay::hasNameCollision(*catalogue);
    }
    if (auto index = nimrelay::parseIndex(text)) {
        auto again = nimrelay::parseIndex(nimrelay::formatIndex(*index));
        // Index copies are compared only by their number of entries.
        if (!again || again->size() != index->size())
            std::abort();
    }
    if (auto journal = nimrelay::parseJournal(text)) {
        auto again = nimrelay::parseJournal(nimrelay::formatJournal(*journal));
        if (!again || again->renames != journal->renames || again->dropped != journal->dropped ||
            again->mirror != journal->mirror)
            std::abort();
    }
    if (auto accepted = nimrelay::parseAccepted(text)) {
        auto again = nimrelay::parseAccepted(nimrelay::formatAccepted(*accepted));
        if (!again || !(*again == *accepted))
            std::abort();
    }
    // Results are ignored; only a crash counts here.
    nimrelay::parseUtcTime(text);
    nimrelay::sourceName(text);
    return 0;
}
