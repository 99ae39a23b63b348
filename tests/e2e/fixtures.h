// The files the e2e tests give the player: a header with nothing in it but the sample rate,
// so that a test can make any header the player must cope with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace e2e
{

// The canonical header's length, and the sample rate's offset in it.
inline constexpr size_t header_size = 44;
inline constexpr size_t rate_offset = 24;

// A file whose header holds `rate` at offset 24 (all other header bytes zero) followed by the
// given sample bytes.
std::vector<uint8_t> make_wave(uint32_t rate, const std::vector<uint8_t> &samples);

}  // namespace e2e
