#include "host/settings.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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
    double speed = is_plain_decimal(text) ? strtod(text, nullptr) : 0.0;
    if (speed < 1.0 || speed > fastest_speed) {
        problem = unusable("BLIPTUNE_SPEED", text,
                           "give 1 (real time), a number above 1 up to 1000, or max");
        return false;
    }
    settings.pace.speed = speed;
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

// Which file a name leads to, whatever its spelling: an existing file by its device and inode
// (through hard links and symbolic links alike); one yet to be made by the directory it would
// be made in and its name there, symbolic links followed as open(2) would follow them.
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string place;  // empty where no directory would take the file

    bool same_as(const FileIdentity &other) const
    {
        if (exists || other.exists) {
            return exists && other.exists && device == other.device && inode == other.inode;
        }
        return !place.empty() && place == other.place;
    }
};

std::string directory_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

FileIdentity identify(const char *name)
{
    FileIdentity identity;
    struct stat status;
    if (stat(name, &status) == 0) {
        identity.exists = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        return identity;
    }
    std::string path = name;
    for (int links = 0; links < 40; links++) {  // the kernel's own limit on a chain of links
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length < 0) {
            break;
        }
        std::string next(target, static_cast<size_t>(length));
        path = next[0] == '/' ? next : directory_of(path) + "/" + next;
    }
    char *directory = realpath(directory_of(path).c_str(), nullptr);
    if (directory != nullptr) {
        size_t slash = path.rfind('/');
        identity.place = std::string(directory) + "/" +
                         (slash == std::string::npos ? path : path.substr(slash + 1));
        free(directory);
    }
    return identity;
}

struct FileSetting {
    const char *variable;
    const char *path;
};

// Files the machine writes must never be the file it plays, nor one another: the trace and the
// capture would each empty the input, or write a mixture of both.
bool check_files(const char *input, const Settings &settings, std::string &problem)
{
    FileSetting files[] = {{"BLIPTUNE_TRACE", settings.trace_path},
                           {"BLIPTUNE_CAPTURE", settings.capture_path}};
    FileIdentity identities[2];
    FileIdentity played;
    if (input != nullptr) {
        played = identify(input);
    }
    for (size_t i = 0; i < 2; i++) {
        if (files[i].path == nullptr) {
            continue;
        }
        identities[i] = identify(files[i].path);
        if (played.exists && identities[i].same_as(played)) {
            problem = unusable(files[i].variable, files[i].path,
                               "it is the file to be played, which it would destroy");
            return false;
        }
        for (size_t j = 0; j < i; j++) {
            if (files[j].path != nullptr && identities[i].same_as(identities[j])) {
                problem = std::string(files[j].variable) + "=" + files[j].path + " and " +
                          files[i].variable + "=" + files[i].path +
                          " are not usable together: they name one file";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

bool read_settings(const char *input, Settings &settings, std::string &problem)
{
    settings = Settings{};
    settings.trace_path = setting("BLIPTUNE_TRACE");
    settings.capture_path = setting("BLIPTUNE_CAPTURE");
    return read_speed(settings, problem) && read_audio(settings, problem) &&
           read_speaker(settings, problem) && check_files(input, settings, problem);
}

}  // namespace emulated
