// WAV files as the tests see them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_support
{

// What is wrong with `bytes` as a RIFF WAVE file, or "" when nothing is: the RIFF and WAVE
// marks, a fmt chunk, and a data chunk whose header claims no more than the file holds. With
// `exact`, the RIFF and data sizes must tell the file's length to the byte, as they do once
// the file is complete.
std::string wav_problem(const std::vector<uint8_t> &bytes, bool exact);

}  // namespace test_support
