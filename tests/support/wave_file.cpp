/*
 * Builds 8-bit mono PCM WAVE files and checks the chunk structure of WAVE bytes. make_wave puts a
 * 44-byte header before the samples, with its numbers in little-endian order. wav_problem walks
 * the chunks as far as the data chunk and returns a message, or an empty string when they fit.
 */
#include "support/wave_file.h"

#include "support/files.h"

namespace test_support
{

namespace
{

// The array type takes a four-letter literal with its terminating null, which is not written.
void put_text(std::vector<uint8_t> &bytes, const char (&text)[5])
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<uint8_t>(text[i]));
    }
}

void put_le(std::vector<uint8_t> &bytes, uint32_t value, int length)
{
    for (int i = 0; i < length; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The top byte is widened before its shift, since as an int a byte of 0x80 or more would reach the
// sign bit. The caller makes sure that four bytes are there.
uint32_t le32(const std::vector<uint8_t> &bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<uint32_t>(bytes[at + 3]) << 24;
}

bool mark(const std::vector<uint8_t> &bytes, size_t at, const char *text)
{
    return std::string(bytes.begin() + at, bytes.begin() + at + 4) == text;
}

}  // namespace

std::vector<uint8_t> make_wave(uint32_t rate, const std::vector<uint8_t> &samples)
{
    std::vector<uint8_t> bytes;
    uint32_t data = static_cast<uint32_t>(samples.size());
    put_text(bytes, "RIFF");
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data chunk's head make 36, so 100 samples give 136.
    put_le(bytes, 36 + data, 4);
    put_text(bytes, "WAVE");
    put_text(bytes, "fmt ");
    put_le(bytes, 16, 4);    // the fmt chunk's size
    put_le(bytes, 1, 2);     // PCM
    put_le(bytes, 1, 2);     // mono
    put_le(bytes, rate, 4);  // samples a second, and bytes a second (one byte a sample)
    put_le(bytes, rate, 4);
    put_le(bytes, 1, 2);  // bytes a frame
    put_le(bytes, 8, 2);  // bits a sample
    put_text(bytes, "data");
    put_le(bytes, data, 4);
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

void write_wave(const std::string &path, uint32_t rate, const std::vector<uint8_t> &samples)
{
    write_file(path, make_wave(rate, samples));
}

std::string wav_problem(const std::vector<uint8_t> &bytes, bool exact)
{
    if (bytes.size() < 12 || !mark(bytes, 0, "RIFF") || !mark(bytes, 8, "WAVE")) {
        return "no RIFF WAVE header (" + std::to_string(bytes.size()) + " bytes)";
    }
    // Added in 64 bits, so that a size near the 32-bit limit does not wrap to a small end.
    uint64_t riff_end = 8 + uint64_t{le32(bytes, 4)};
    if (riff_end > bytes.size() || (exact && riff_end != bytes.size())) {
        return "the RIFF size tells " + std::to_string(riff_end) + " bytes, the file holds " +
               std::to_string(bytes.size());
    }
    bool format_seen = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint64_t size = le32(bytes, at + 4);
        if (mark(bytes, at, "fmt ")) {
            format_seen = true;
        } else if (mark(bytes, at, "data")) {
            if (!format_seen) {
                return "a data chunk before the fmt chunk";
            }
            uint64_t held = bytes.size() - at - 8;
            if (size > held || (exact && size != held)) {
                return "the data chunk claims " + std::to_string(size) + " bytes, the file holds " +
                       std::to_string(held);
            }
            return "";
        }
        // An odd chunk is followed by a pad byte that its size leaves out: a size of 5 moves on by
        // 14.
        at += 8 + size + (size & 1);
    }
    return "no data chunk";
}

}  // namespace test_support
