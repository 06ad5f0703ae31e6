// The health state file reader on any bytes: it takes a file only when its
// size fits its count, never reads past the data, and what the writer
// produces always reads back unchanged.
#include <cstdlib>
#include <cstring>

#include "hcengine/hc_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    uint8_t states[HC_CATEGORY_COUNT] = {0xEE, 0xEE};
    size_t taken = 99;
    bool ok = HCDecodeStateImage(data, size, states, &taken);
    if (ok) {
        uint32_t count;
        memcpy(&count, data, sizeof count);
        uint64_t bare = 4 + static_cast<uint64_t>(count);
        if ((size != bare && size != bare + 4) || taken != (count < 2 ? count : 2))
            abort();
        if (memcmp(states, data + 4, taken) != 0)
            abort();
    } else if (taken != 99 || states[0] != 0xEE || states[1] != 0xEE) {
        abort();
    }

    if (size >= 6) {
        uint32_t mask;
        memcpy(&mask, data + size - 4, sizeof mask);
        uint8_t image[HC_STATE_IMAGE_SIZE];
        HCEncodeStateImage(data, mask, image);
        uint8_t back[HC_CATEGORY_COUNT];
        size_t n = 0;
        if (!HCDecodeStateImage(image, sizeof image, back, &n) || n != 2 || memcmp(back, data, 2) != 0)
            abort();
    }
    return 0;
}
