// WAV files as the tests make and read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/clock.h"

namespace test_support
{

// The PC's timer clock, as the emulated PC defines it for the whole build.
inline constexpr uint32_t pit_input_hz = emulated::clocks_per_second;

// The canonical header's length, and the sample rate's offset in it: where the player takes
// its samples and its rate from.
inline constexpr size_t header_size = 44;
inline constexpr size_t rate_offset = 24;

// An 8-bit unsigned mono PCM WAV file at `rate` with the canonical 44-byte header, its sizes
// filled in, followed by the given sample bytes. Any rate, 0 included: the player reads the
// field whatever it holds. (A test that needs another header changes the bytes it gets.)
std::vector<uint8_t> make_wave(uint32_t rate, const std::vector<uint8_t> &samples);
void write_wave(const std::string &path, uint32_t rate, const std::vector<uint8_t> &samples);

// What is wrong with `bytes` as a RIFF WAVE file, or "" when nothing is: the RIFF and WAVE
// marks, a fmt chunk, and a data chunk whose header claims no more than the file holds. With
// `exact`, the RIFF and data sizes must tell the file's length to the byte, as they do once
// the file is complete.
std::string wav_problem(const std::vector<uint8_t> &bytes, bool exact);

}  // namespace test_support
