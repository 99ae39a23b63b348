/*
 * Builds the player's input in memory as a zeroed header, patched with the rate, then the samples.
 */
#include "fixtures.h"

#include <algorithm>

namespace e2e
{

std::vector<uint8_t> make_wave(uint32_t rate, const std::vector<uint8_t> &samples)
{
    std::vector<uint8_t> bytes(header_size + samples.size(), 0);
    // Low byte first, whatever the host's byte order: 8000 (0x1F40) becomes 40 1F 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes[rate_offset + i] = static_cast<uint8_t>(rate >> (8 * i));
    }
    std::copy(samples.begin(), samples.end(), bytes.begin() + header_size);
    return bytes;
}

}  // namespace e2e
