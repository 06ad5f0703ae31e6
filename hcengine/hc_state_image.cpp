// The bytes of the health state file, apart from any file access.
#include <cstring>

#include "hcengine/hc_internal.h"

void HCEncodeStateImage(const uint8_t states[HC_CATEGORY_COUNT], uint32_t failOpenMask,
                        uint8_t image[HC_STATE_IMAGE_SIZE])
{
    const uint32_t count = HC_CATEGORY_COUNT;
    memcpy(image, &count, 4);
    memcpy(image + 4, states, HC_CATEGORY_COUNT);
    memcpy(image + 4 + HC_CATEGORY_COUNT, &failOpenMask, 4);
}

bool HCDecodeStateImage(const uint8_t* data, size_t size, uint8_t states[HC_CATEGORY_COUNT], size_t* taken)
{
    uint32_t count;
    if (size < sizeof count)
        return false;
    memcpy(&count, data, sizeof count);
    // Without the mask, as files cut short after the states were accepted
    // before, or with it; anything else is not a file this engine wrote.
    const uint64_t states_end = sizeof count + static_cast<uint64_t>(count);
    if (size != states_end && size != states_end + 4)
        return false;
    size_t n = count < uint32_t{HC_CATEGORY_COUNT} ? count : size_t{HC_CATEGORY_COUNT};
    memcpy(states, data + sizeof count, n);
    *taken = n;
    return true;
}
