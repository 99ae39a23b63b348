#include "host/format_note.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace emulated
{

namespace
{

// The pulse widths of 0 to 63 timer clocks fill a sample period up to this rate.
constexpr uint32_t highest_fitting_rate = 18900;
// How far into the file the fmt chunk is looked for: past a few chunks of tags, not further.
constexpr int chunks_looked_at = 8;

uint32_t le(const unsigned char *bytes, int length)
{
    uint32_t value = 0;
    for (int i = length - 1; i >= 0; i--) {
        value = value << 8 | bytes[i];
    }
    return value;
}

struct Format {
    uint32_t tag = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t bits = 0;
};

// The fmt chunk of a RIFF WAVE file open on `fd`; false when the file is none, or says too
// little to be sure of anything.
bool read_format(int fd, Format &format)
{
    unsigned char head[12];
    if (pread(fd, head, sizeof head, 0) != sizeof head || std::string((char *)head, 4) != "RIFF" ||
        std::string((char *)head + 8, 4) != "WAVE") {
        return false;
    }
    off_t at = sizeof head;
    for (int chunk = 0; chunk < chunks_looked_at; chunk++) {
        unsigned char header[8];
        if (pread(fd, header, sizeof header, at) != sizeof header) {
            return false;
        }
        uint32_t size = le(header + 4, 4);
        if (std::string((char *)header, 4) == "fmt ") {
            unsigned char fmt[16];
            if (size < sizeof fmt || pread(fd, fmt, sizeof fmt, at + 8) != sizeof fmt) {
                return false;
            }
            format.tag = le(fmt, 2);
            format.channels = le(fmt + 2, 2);
            format.rate = le(fmt + 4, 4);
            format.bits = le(fmt + 14, 2);
            return true;
        }
        at += 8 + static_cast<off_t>(size) + (size & 1);  // chunks are padded to even sizes
    }
    return false;
}

std::string format_name(uint32_t tag)
{
    switch (tag) {
    case 1:
        return "PCM";
    case 3:
        return "floating-point";
    case 6:
        return "A-law";
    case 7:
        return "u-law";
    case 0xfffe:
        return "extensible-format";
    default:
        char text[32];
        std::snprintf(text, sizeof text, "format-0x%04x", static_cast<unsigned>(tag));
        return text;
    }
}

std::string channels_name(uint32_t channels)
{
    switch (channels) {
    case 1:
        return "mono";
    case 2:
        return "stereo";
    default:
        return std::to_string(channels) + "-channel";
    }
}

// The name as a shell reads it back: quoted where it holds more than plain characters.
std::string shell_word(const std::string &name)
{
    if (!name.empty() &&
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                               "_-+.,/:@%=") == std::string::npos) {
        return name;
    }
    std::string quoted = "'";
    for (char c : name) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

}  // namespace

void note_unplayable_format(const char *input)
{
    struct stat status;
    // Only a regular file: opening a fifo or a device could wait, or take what the player reads.
    if (input == nullptr || stat(input, &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    int fd = open(input, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    Format format;
    bool known = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && read_format(fd, format);
    close(fd);
    if (!known || (format.tag == 1 && format.channels == 1 && format.bits == 8 &&
                   format.rate <= highest_fitting_rate)) {
        return;
    }
    std::fprintf(stderr,
                 "bliptune: note: %s is not 8-bit mono PCM at %u Hz or less: its header says "
                 "%u-bit %s %s at %u Hz. It is played as it is; to hear its sound, convert it: "
                 "sox %s -r 8000 -c 1 -b 8 -e unsigned-integer out.wav trim 0 8\n",
                 input, highest_fitting_rate, format.bits, channels_name(format.channels).c_str(),
                 format_name(format.tag).c_str(), format.rate, shell_word(input).c_str());
}

}  // namespace emulated
