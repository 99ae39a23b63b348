#include "host/settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

// The files that the machine would write, each under the variable that names it. SDL's disk
// driver writes a file of its own, named by its own variable (or a name of SDL's).
struct FileSetting {
    const char *variable;
    const char *path;
    bool sound = false;  // a WAV file, whose header is written again as it grows
};

// Whether SDL would write the device's sound to a file: its disk driver, asked for by name,
// alone or in a list of drivers to try, in any case (SDL takes "DISK" and "pulseaudio,Disk").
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

// Where nothing is lost by sharing it: writing to it beside standard output mixes nothing.
bool is_null_device(const FileIdentity &identity)
{
    struct stat null;
    return identity.exists && stat("/dev/null", &null) == 0 && null.st_dev == identity.device &&
           null.st_ino == identity.inode;
}

// Whether the machine can write `file` there, found without making, emptying or changing
// anything. A trace into a fifo or another device is opened here, once, and kept in `held`:
// opened and closed again, it would tell a fifo's reader that the writing is over.
std::string cannot_write(const FileSetting &file, int &held)
{
    struct stat status;
    if (stat(file.path, &status) != 0) {
        if (errno != ENOENT) {
            return strerror(errno);
        }
        FileIdentity made = identify(file.path);
        std::string directory = made.place.empty() ? "" : directory_of(made.place);
        if (directory.empty() || access(directory.c_str(), W_OK | X_OK) != 0) {
            return strerror(directory.empty() ? ENOENT : errno);
        }
        return "";
    }
    if (S_ISDIR(status.st_mode)) {
        return strerror(EISDIR);
    }
    if (file.sound && (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode))) {
        return "a pipe cannot take a WAV file, whose header is written again as the sound grows";
    }
    if (S_ISREG(status.st_mode) && file.sound == false) {
        return access(file.path, W_OK) == 0 ? "" : strerror(errno);
    }
    // Without waiting: a fifo that nobody reads is refused now, not a silent wait for good.
    int fd = open(file.path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENXIO && S_ISFIFO(status.st_mode) ? "it is a fifo that nobody reads"
                                                          : strerror(errno);
    }
    if (file.sound) {
        bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
        close(fd);
        return seekable ? ""
                        : "a WAV file's header must be written again at its start, which "
                          "this file cannot take";
    }
    held = fd;
    return "";
}

// Files the machine writes must never be the file it plays, a standard stream, nor one
// another: each would empty the input, or write a mixture of two. A setting that names the
// file to be played where there is none yet does not make it: the player then says it cannot
// open the file, as it does of any missing file.
bool check_files(const char *input, Settings &settings, std::string &problem)
{
    FileSetting files[] = {{"BLIPTUNE_TRACE", settings.trace_path},
                           {"BLIPTUNE_CAPTURE", settings.capture_path, true},
                           {"SDL_DISKAUDIOFILE", sdl_disk_file(settings)}};
    constexpr size_t count = sizeof files / sizeof files[0];
    FileIdentity identities[count];
    FileIdentity played;
    if (input != nullptr) {
        played = identify(input);
    }
    static const char *const stream_names[] = {"standard input", "standard output",
                                               "standard error"};
    FileIdentity streams[3];
    for (int fd = 0; fd < 3; fd++) {
        struct stat status;
        if (fstat(fd, &status) == 0) {
            streams[fd].exists = true;
            streams[fd].device = status.st_dev;
            streams[fd].inode = status.st_ino;
        }
    }
    for (size_t i = 0; i < count; i++) {
        if (files[i].path == nullptr) {
            continue;
        }
        identities[i] = identify(files[i].path);
        if (input != nullptr && identities[i].same_as(played)) {
            if (!played.exists) {
                files[i].path = nullptr;  // nothing to play: the player says so
                continue;
            }
            problem = unusable(files[i].variable, files[i].path,
                               "it is the file to be played, which it would destroy");
            return false;
        }
        for (int fd = 0; fd < 3; fd++) {
            if (identities[i].same_as(streams[fd]) && !is_null_device(streams[fd])) {
                problem = unusable(files[i].variable, files[i].path,
                                   (std::string("it is the file of ") + stream_names[fd] +
                                    ", which the machine never writes")
                                       .c_str());
                return false;
            }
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
    settings.trace_path = files[0].path;
    settings.capture_path = files[1].path;
    // Last, once nothing else can refuse: only the trace's check may keep a file open.
    for (size_t i = 0; i < count; i++) {
        if (files[i].path == nullptr) {
            continue;
        }
        int held = -1;
        std::string why = cannot_write(files[i], held);
        if (!why.empty()) {
            if (settings.trace_held_fd >= 0) {
                close(settings.trace_held_fd);
                settings.trace_held_fd = -1;
            }
            problem = unusable(files[i].variable, files[i].path, why.c_str());
            return false;
        }
        if (i == 0) {
            settings.trace_held_fd = held;
        } else if (held >= 0) {
            close(held);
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
