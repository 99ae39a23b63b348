#include "host/output_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "host/settings.h"

namespace emulated
{

namespace
{

// What an open descriptor (or an existing name) stands for: its file, and for a character
// device the device it reaches, which another node (or /dev/tty, for the controlling
// terminal) reaches as well.
struct Identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    bool character = false;
    dev_t reaches = 0;
};

Identity identity_of(const struct stat &status, int fd)
{
    Identity identity{true, status.st_dev, status.st_ino};
    if (S_ISCHR(status.st_mode)) {
        identity.character = true;
        identity.reaches = status.st_rdev;
        // The kernel's own encoding of a device number, which dev_t's takes as it is.
        unsigned int terminal = 0;
        if (fd >= 0 && isatty(fd) && ioctl(fd, TIOCGDEV, &terminal) == 0) {
            identity.reaches = terminal;
        }
    }
    return identity;
}

bool same_file(const Identity &a, const Identity &b)
{
    if (!a.known || !b.known) {
        return false;
    }
    return (a.device == b.device && a.inode == b.inode) ||
           (a.character && b.character && a.reaches == b.reaches);
}

// Where nothing is lost by sharing it: writes to it mix nothing.
bool is_null_device(const Identity &identity)
{
    return identity.character && identity.reaches == makedev(1, 3);
}

// Where a file yet to be made would be: its directory, and its name there.
struct Place {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string leaf;

    bool operator==(const Place &other) const
    {
        return known && other.known && device == other.device && inode == other.inode &&
               leaf == other.leaf;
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

std::string leaf_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name that open(2) would make for `name`: at the end of a chain of dangling links.
std::string made_at(const char *name)
{
    std::string path = name;
    for (int links = 0; links < 40; links++) {  // the kernel's own limit on a chain of links
        char target[PATH_MAX];
        ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            break;
        }
        std::string next(target, static_cast<size_t>(length));
        path = next[0] == '/' ? next : directory_of(path) + "/" + next;
    }
    return path;
}

enum class Kind { trace, capture, sdl_file };

struct Output {
    Output(Kind kind_, const char *variable_) : kind(kind_), variable(variable_) {}

    Kind kind;
    const char *variable;
    const char *path = nullptr;  // null: not asked for, or dropped
    int fd = -1;                 // the file at the name, as it is: the open empties nothing
    struct stat status {
    };
    Identity identity;
    int directory = -1;  // O_PATH: where a new file is made, or the capture's replacement
    std::string leaf;    // the name there
    Place place;         // where a file yet to be made would be
    int made = -1;       // a new file: unnamed, or under `made_name` in `directory`
    std::string made_name;
    bool named = false;  // publish_outputs put a new file at `leaf`

    bool exists() const { return fd >= 0; }
};

Output outputs[] = {{Kind::trace, "BLIPTUNE_TRACE"},
                    {Kind::capture, "BLIPTUNE_CAPTURE"},
                    {Kind::sdl_file, "SDL_DISKAUDIOFILE"}};
Output &trace = outputs[0];
Output &capture = outputs[1];
Output &sdl_file = outputs[2];

std::string unusable(const Output &output, const std::string &why)
{
    return std::string(output.variable) + "=" + output.path + " is not usable: " + why;
}

const char *const pipe_capture =
    "a pipe cannot take a WAV file, whose header is written again as the sound grows";

void close_if_open(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Everything closed: a new file made without a name vanishes with its descriptor, and one made
// under a temporary name loses it.
void drop_all()
{
    for (Output &output : outputs) {
        if (!output.made_name.empty()) {
            unlinkat(output.directory, output.made_name.c_str(), 0);
            output.made_name.clear();
        }
        close_if_open(output.made);
        close_if_open(output.fd);
        close_if_open(output.directory);
        output.path = nullptr;
    }
}

bool find_place(Output &output, const std::string &path, std::string &why)
{
    output.leaf = leaf_of(path);
    if (output.leaf.empty() || output.leaf == "." || output.leaf == "..") {
        why = strerror(EISDIR);
        return false;
    }
    output.directory = open(directory_of(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat status;
    if (output.directory < 0 || fstat(output.directory, &status) != 0) {
        why = strerror(errno);
        return false;
    }
    output.place = {true, status.st_dev, status.st_ino, output.leaf};
    return true;
}

// Opens the file at the output's name as it is, or finds where a new one would be made.
bool open_as_it_is(Output &output, std::string &why)
{
    struct stat named;
    bool is_pipe =
        stat(output.path, &named) == 0 && (S_ISFIFO(named.st_mode) || S_ISSOCK(named.st_mode));
    if (output.kind == Kind::capture && is_pipe) {
        why = pipe_capture;  // refused unopened: a fifo's reader would see the writing end
        return false;
    }
    // Without waiting: a fifo that nobody reads is refused now, not a silent wait for good.
    output.fd = open(output.path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (output.fd < 0) {
        int error = errno;
        if (error == ENXIO && is_pipe) {
            why = "it is a fifo that nobody reads";
            return false;
        }
        if (error != ENOENT) {
            why = strerror(error);
            return false;
        }
        return find_place(output, made_at(output.path), why);
    }
    fstat(output.fd, &output.status);
    output.identity = identity_of(output.status, output.fd);
    if (output.kind == Kind::capture && !S_ISREG(output.status.st_mode) &&
        lseek(output.fd, 0, SEEK_CUR) < 0) {
        why = "a WAV file's header must be written again at its start, which this file cannot "
              "take";
        return false;
    }
    if (output.kind == Kind::capture && S_ISREG(output.status.st_mode)) {
        // Replaced beside itself, where its own directory takes a new file: the name the open
        // reached, however the setting spelt it.
        char link[64];
        char reached[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", output.fd);
        ssize_t length = readlink(link, reached, sizeof reached - 1);
        std::string ignored;
        if (length > 0 && reached[0] == '/') {
            find_place(output, std::string(reached, static_cast<size_t>(length)), ignored);
        }
    }
    return true;
}

// Why `output` may not be written beside the others, in one line, or "".
std::string same_as_another(const Output &output, const Identity &input,
                            const Identity (&streams)[3])
{
    static const char *const stream_names[] = {"standard input", "standard output",
                                               "standard error"};
    if (same_file(output.identity, input)) {
        return unusable(output, "it is the file to be played, which it would destroy");
    }
    for (int fd = 0; fd < 3; fd++) {
        if (same_file(output.identity, streams[fd]) && !is_null_device(streams[fd])) {
            return unusable(output, std::string("it is the file of ") + stream_names[fd] +
                                        ", which the machine never writes");
        }
    }
    for (const Output &other : outputs) {
        if (&other == &output) {
            break;
        }
        if (other.path != nullptr &&
            ((same_file(output.identity, other.identity) && !is_null_device(other.identity)) ||
             (!output.exists() && !other.exists() && output.place == other.place))) {
            return std::string(other.variable) + "=" + other.path + " and " + output.variable +
                   "=" + output.path + " are not usable together: they name one file";
        }
    }
    return "";
}

// A new file in the output's directory, not at its name yet: without a name where the file
// system allows, else under a temporary one. False where the directory takes no new file.
bool make_new(Output &output)
{
    output.made = openat(output.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (output.made >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) {
        return output.made >= 0;
    }
    for (unsigned attempt = 0; attempt < 100; attempt++) {
        char name[NAME_MAX + 1];
        std::snprintf(name, sizeof name, ".%.200s.%d-%u", output.leaf.c_str(),
                      static_cast<int>(getpid()), attempt);
        output.made = openat(output.directory, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (output.made >= 0) {
            output.made_name = name;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// The names that open_outputs set for SDL.
std::string sdl_file_setting;

bool prepare(Output &output, std::string &problem)
{
    if (output.path == nullptr) {
        return true;
    }
    bool fresh = !output.exists();
    bool replacement = output.kind == Kind::capture && output.exists() && output.directory >= 0;
    if (fresh || replacement) {
        if (!make_new(output)) {
            int error = errno;
            if (!fresh && (error == EACCES || error == EROFS || error == EPERM)) {
                // A directory that takes no new file: the capture is written over in place.
                close_if_open(output.directory);
            } else {
                problem = unusable(output, strerror(error));
                return false;
            }
        }
        if (replacement && output.made >= 0) {
            fchmod(output.made, output.status.st_mode & 07777);
        }
    }
    if (output.kind == Kind::sdl_file) {
        // SDL opens its file by name: the name of the descriptor judged here, so that no other
        // file can come in between.
        sdl_file_setting =
            "/proc/self/fd/" + std::to_string(output.made >= 0 ? output.made : output.fd);
        setenv("SDL_DISKAUDIOFILE", sdl_file_setting.c_str(), 1);
    }
    return true;
}

}  // namespace

bool open_outputs(const char *input, const Settings &settings, std::string &problem)
{
    trace.path = settings.trace_path;
    capture.path = settings.capture_path;
    sdl_file.path = settings.sdl_disk_file;

    Identity played;
    Place missing;
    struct stat status;
    if (input != nullptr) {
        if (stat(input, &status) == 0) {
            played = identity_of(status, -1);
        } else if (errno == ENOENT) {
            Output where{Kind::trace, ""};
            std::string ignored;
            if (find_place(where, made_at(input), ignored)) {
                missing = where.place;
            }
            close_if_open(where.directory);
        }
    }
    Identity streams[3];
    for (int fd = 0; fd < 3; fd++) {
        if (fstat(fd, &status) == 0) {
            streams[fd] = identity_of(status, fd);
        }
    }
    for (Output &output : outputs) {
        if (output.path == nullptr) {
            continue;
        }
        std::string why;
        if (!open_as_it_is(output, why)) {
            problem = unusable(output, why);
            drop_all();
            return false;
        }
        if (!output.exists() && output.place == missing) {
            close_if_open(output.directory);
            output.path = nullptr;  // nothing to play: the player says so
            continue;
        }
        problem = same_as_another(output, played, streams);
        if (!problem.empty()) {
            drop_all();
            return false;
        }
    }
    for (Output &output : outputs) {
        if (!prepare(output, problem)) {
            drop_all();
            return false;
        }
    }
    return true;
}

int capture_descriptor()
{
    if (capture.path == nullptr) {
        return -1;
    }
    return capture.made >= 0 ? capture.made : capture.fd;
}

int trace_descriptor()
{
    return trace.path == nullptr ? -1 : trace.exists() ? trace.fd : trace.made;
}

namespace
{

// A name's file is still the one judged (`identity`), or (without one) there is none.
bool still_as_judged(const Output &output)
{
    struct stat now;
    if (fstatat(output.directory, output.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && !output.exists();
    }
    return output.exists() && now.st_dev == output.identity.device &&
           now.st_ino == output.identity.inode;
}

// The new file takes its name; one that replaces another takes it in one step.
bool name_new(Output &output, bool replace)
{
    if (output.made_name.empty()) {
        char from[64];
        std::snprintf(from, sizeof from, "/proc/self/fd/%d", output.made);
        if (!replace) {
            return linkat(AT_FDCWD, from, output.directory, output.leaf.c_str(),
                          AT_SYMLINK_FOLLOW) == 0 &&
                   (output.named = true);
        }
        for (unsigned attempt = 0; output.made_name.empty(); attempt++) {
            char name[NAME_MAX + 1];
            std::snprintf(name, sizeof name, ".%.200s.%d-%u", output.leaf.c_str(),
                          static_cast<int>(getpid()), attempt);
            if (linkat(AT_FDCWD, from, output.directory, name, AT_SYMLINK_FOLLOW) == 0) {
                output.made_name = name;
            } else if (errno != EEXIST || attempt == 100) {
                return false;
            }
        }
    }
    if (renameat2(output.directory, output.made_name.c_str(), output.directory, output.leaf.c_str(),
                  replace ? 0 : RENAME_NOREPLACE) != 0) {
        return false;
    }
    output.made_name.clear();
    output.named = true;
    return true;
}

// What publish_outputs made is taken back: a name that still holds our new file loses it.
void take_back()
{
    for (Output &output : outputs) {
        struct stat now;
        struct stat ours;
        if (output.named && output.made >= 0 && fstat(output.made, &ours) == 0 &&
            fstatat(output.directory, output.leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == ours.st_dev && now.st_ino == ours.st_ino && !output.exists()) {
            unlinkat(output.directory, output.leaf.c_str(), 0);
        }
        output.named = false;
    }
    drop_all();
}

}  // namespace

bool publish_outputs(std::string &problem)
{
    const char *changed = "another program changed what is at that name as the run began";
    for (Output *output : {&trace, &sdl_file, &capture}) {
        if (output->path == nullptr || output->made < 0) {
            continue;  // none, or a file written as it is
        }
        bool replace = output->exists();
        if (!still_as_judged(*output)) {
            problem = unusable(*output, changed);
            take_back();
            return false;
        }
        if (!name_new(*output, replace)) {
            problem = unusable(*output, errno == EEXIST ? changed : strerror(errno));
            take_back();
            return false;
        }
    }
    // Last: the only output emptied in place, once nothing else can fail.
    if (trace.path != nullptr && trace.exists() && S_ISREG(trace.status.st_mode) &&
        ftruncate(trace.fd, 0) != 0) {
        problem = unusable(trace, strerror(errno));
        take_back();
        return false;
    }
    // Only what is still written stays open: the trace, and SDL's file, which SDL opened by
    // its own name and which tells the player's open that it is one of ours. The capture's
    // writer holds a descriptor of its own.
    for (Output &output : outputs) {
        close_if_open(output.directory);
    }
    close_if_open(capture.made);
    close_if_open(capture.fd);
    return true;
}

}  // namespace emulated
