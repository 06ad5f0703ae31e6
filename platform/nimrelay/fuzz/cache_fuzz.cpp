// Remembered catalogue copies and Content-Range values come from files and
// servers the relay does not control: parsing never fails badly, and what
// parses formats back to the same copy.
#include "catalogue_cache.h"
#include "network_rules.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    nimrelay::rangeStartOf(text);
    std::optional<nimrelay::CachedCatalogue> parsed = nimrelay::parseCachedCatalogue(text);
    if (parsed) {
        std::optional<nimrelay::CachedCatalogue> again =
            nimrelay::parseCachedCatalogue(nimrelay::formatCachedCatalogue(*parsed));
        if (!again || again->catalogue != parsed->catalogue || again->signature != parsed->signature ||
            again->validators.etag != parsed->validators.etag ||
            again->validators.lastModified != parsed->validators.lastModified)
            std::abort();
    }
    return 0;
}
