#include "host/format_note.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace emulated
{

namespace
{

// The pulse widths of 0 to 63 timer clocks fill a sample period up to this rate.
constexpr uint32_t highest_fitting_rate = 18900;
// Where the player takes the sound to begin: the end of the canonical 44-byte header.
constexpr uint32_t player_data_start = 44;
// How far into the file the chunks are looked for: as far as the largest file the player
// plays, past any chunks of tags (a picture in an id3 chunk included), but not for good.
constexpr int chunks_looked_at = 64;
constexpr size_t bytes_looked_at = 65536;

uint32_t le(const unsigned char *bytes, int length)
{
    uint32_t value = 0;
    for (int i = length - 1; i >= 0; i--) {
        value = value << 8 | bytes[i];
    }
    return value;
}

// What the header says of the sound, and where it puts it.
struct Header {
    bool has_format = false;
    uint32_t tag = 0;
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t bits = 0;
    bool has_data = false;
    uint32_t data_start = 0;                      // offset of the data chunk's first byte
    std::vector<std::string> chunks_before_data;  // the ids of those that take the room
};

std::string chunk_id(const unsigned char *id)
{
    std::string text(reinterpret_cast<const char *>(id), 4);
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

// Walks the chunks of a RIFF WAVE file in `bytes`; false when it is none.
bool read_header(const std::string &bytes, Header &header)
{
    auto at_bytes = [&](size_t at) { return reinterpret_cast<const unsigned char *>(&bytes[at]); };
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return false;
    }
    size_t at = 12;
    for (int chunk = 0; chunk < chunks_looked_at && at + 8 <= bytes.size(); chunk++) {
        const unsigned char *head = at_bytes(at);
        uint32_t size = le(head + 4, 4);
        std::string id = chunk_id(head);
        if (id == "data") {
            header.has_data = true;
            header.data_start = static_cast<uint32_t>(at + 8);
            return true;
        }
        if (id == "fmt") {
            if (size < 16 || at + 8 + 16 > bytes.size()) {
                return false;
            }
            const unsigned char *fmt = at_bytes(at + 8);
            header.has_format = true;
            header.tag = le(fmt, 2);
            header.channels = le(fmt + 2, 2);
            header.rate = le(fmt + 4, 4);
            header.bits = le(fmt + 14, 2);
        }
        // A canonical fmt chunk is part of the 44 bytes the player skips; anything else there
        // pushes the sound along.
        if (id != "fmt" || size != 16) {
            header.chunks_before_data.push_back(id);
        }
        at += 8 + static_cast<size_t>(size) + (size & 1);  // chunks are padded to even sizes
    }
    return header.has_format;
}

// "its LIST chunk", "its fmt and fact chunks"
std::string chunks_named(const std::vector<std::string> &ids)
{
    std::string text = "its ";
    for (size_t i = 0; i < ids.size(); i++) {
        text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + ids[i];
    }
    return text + (ids.size() == 1 ? " chunk" : " chunks");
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

// The input as sox reads it: sox takes a name that begins with '-' for an option (or for
// standard input), one that begins with '|' for a command to run, and one with "://" for an
// address to download, so such a name relative to here is given as ./NAME.
std::string sox_input(const std::string &name)
{
    bool read_otherwise = !name.empty() && (name[0] == '-' || name[0] == '|' ||
                                            name.find("://") != std::string::npos);
    return shell_word(read_otherwise && name[0] != '/' ? "./" + name : name);
}

// The name sox writes to: out.wav, unless that is the input itself (however it is named), which
// sox would empty before it reads it.
std::string sox_output(const struct stat &input)
{
    for (int attempt = 1; attempt < 100; attempt++) {
        std::string name = attempt == 1 ? "out.wav" : "out-" + std::to_string(attempt) + ".wav";
        struct stat there;
        if (stat(name.c_str(), &there) != 0 || there.st_dev != input.st_dev ||
            there.st_ino != input.st_ino) {
            return name;
        }
    }
    return "converted.wav";  // not reached: the input has one name here, not 99
}

}  // namespace

std::string format_note(const char *name, int fd)
{
    struct stat status;
    // Only a regular file can be read again from its start without taking what the player reads.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return "";
    }
    std::string bytes(bytes_looked_at, '\0');
    ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
    if (got <= 0) {
        return "";
    }
    bytes.resize(static_cast<size_t>(got));
    Header header;
    if (!read_header(bytes, header)) {
        return "";
    }

    std::string says;
    if (header.has_format && !(header.tag == 1 && header.channels == 1 && header.bits == 8 &&
                               header.rate <= highest_fitting_rate)) {
        says = "is not 8-bit mono PCM at " + std::to_string(highest_fitting_rate) +
               " Hz or less: its header says " + std::to_string(header.bits) + "-bit " +
               channels_name(header.channels) + " " + format_name(header.tag) + " at " +
               std::to_string(header.rate) + " Hz";
    }
    if (header.has_data && header.data_start != player_data_start) {
        std::string where;
        if (header.data_start > player_data_start) {
            where = "has " + std::to_string(header.data_start - player_data_start) +
                    " bytes of header after byte 44 (" + chunks_named(header.chunks_before_data) +
                    "), which are played as samples and heard as clicks";
        } else {
            where = "has its sound from byte " + std::to_string(header.data_start) +
                    ", before byte 44: its first " +
                    std::to_string(player_data_start - header.data_start) +
                    " bytes of sound are not played";
        }
        says += says.empty() ? where : ", and it " + where;
    }
    if (says.empty()) {
        return "";
    }
    return std::string("bliptune: note: ") + name + " " + says +
           ". It is played as it is; to hear its sound, convert it: sox " + sox_input(name) +
           " -r 8000 -c 1 -b 8 -e unsigned-integer " + sox_output(status) + " trim 0 8\n";
}

}  // namespace emulated
