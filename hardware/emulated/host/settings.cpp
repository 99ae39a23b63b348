#include "host/settings.h"

#include <cstdlib>
#include <cstring>

namespace emulated
{

namespace
{

// A variable set to nothing counts as not set, as it does for most programs: `VAR= bliptune`
// and an export of an empty value turn a setting off rather than refuse the run.
const char *setting(const char *name)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string unusable(const char *name, const char *value, const char *why)
{
    return std::string(name) + "=" + value + " is not usable: " + why;
}

// A plain decimal number: digits, then at most one point with digits after it. Nothing that
// strtod would take besides (signs, exponents, hexadecimal, infinities, blanks).
bool is_plain_decimal(const char *text)
{
    const char *c = text;
    if (!isdigit(static_cast<unsigned char>(*c))) {
        return false;
    }
    while (isdigit(static_cast<unsigned char>(*c))) {
        c++;
    }
    if (*c == '.') {
        c++;
        if (!isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
        while (isdigit(static_cast<unsigned char>(*c))) {
            c++;
        }
    }
    return *c == '\0';
}

// Whether a plain decimal number lies from 1 to the fastest speed, both included, as written:
// rounded to a double, 0.99999999999999999999 would be 1.
bool within_speed_bounds(const char *text)
{
    while (*text == '0' && isdigit(static_cast<unsigned char>(text[1]))) {
        text++;
    }
    size_t whole_digits = strspn(text, "0123456789");
    const char *fraction = text[whole_digits] == '.' ? text + whole_digits + 1 : "";
    bool fraction_is_zero = fraction[strspn(fraction, "0")] == '\0';
    std::string whole(text, whole_digits);
    std::string fastest = std::to_string(static_cast<unsigned>(fastest_speed));
    if (whole == "0") {
        return false;
    }
    if (whole.size() != fastest.size()) {
        return whole.size() < fastest.size();
    }
    return whole < fastest || (whole == fastest && fraction_is_zero);
}

bool read_speed(Settings &settings, std::string &problem)
{
    const char *text = setting("BLIPTUNE_SPEED");
    if (text == nullptr) {
        return true;
    }
    if (strcmp(text, "max") == 0) {
        settings.pace.max = true;
        return true;
    }
    if (!is_plain_decimal(text) || !within_speed_bounds(text)) {
        problem = unusable("BLIPTUNE_SPEED", text,
                           "give 1 (real time), a number above 1 up to 1000, or max");
        return false;
    }
    settings.pace.speed = strtod(text, nullptr);
    return true;
}

bool read_audio(Settings &settings, std::string &problem)
{
    const char *text = setting("BLIPTUNE_AUDIO");
    if (text == nullptr || strcmp(text, "auto") == 0) {
        return true;
    }
    if (strcmp(text, "none") == 0) {
        settings.sound_card = false;
        return true;
    }
    problem = unusable("BLIPTUNE_AUDIO", text, "give auto or none");
    return false;
}

bool read_speaker(Settings &settings, std::string &problem)
{
    const char *text = setting("BLIPTUNE_SPEAKER");
    if (text == nullptr || strcmp(text, "exact") == 0) {
        return true;
    }
    if (strcmp(text, "pc") == 0) {
        settings.speaker = sound::SpeakerKind::pc;
        return true;
    }
    problem = unusable("BLIPTUNE_SPEAKER", text, "give exact or pc");
    return false;
}

// Whether SDL would write the device's sound to a file: its disk driver, asked for by name,
// alone or in a list of drivers to try, in any case (SDL takes "DISK" and "pulseaudio,Disk").
// The file is SDL's own variable's, or the name SDL gives it.
const char *sdl_disk_file(const Settings &settings)
{
    const char *driver = getenv("SDL_AUDIODRIVER");
    if (!settings.sound_card || !settings.real_time() || driver == nullptr ||
        strcasestr(driver, "disk") == nullptr) {
        return nullptr;
    }
    const char *file = getenv("SDL_DISKAUDIOFILE");
    return file != nullptr && *file != '\0' ? file : "sdlaudio.raw";
}

}  // namespace

bool read_settings(Settings &settings, std::string &problem)
{
    settings = Settings{};
    settings.trace_path = setting("BLIPTUNE_TRACE");
    settings.capture_path = setting("BLIPTUNE_CAPTURE");
    if (!read_speed(settings, problem) || !read_audio(settings, problem) ||
        !read_speaker(settings, problem)) {
        return false;
    }
    settings.sdl_disk_file = sdl_disk_file(settings);
    return true;
}

}  // namespace emulated
