#include "support/run_bliptune.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/files.h"
#include "support/process.h"

extern char **environ;

namespace test_support
{

namespace
{

using steady = std::chrono::steady_clock;

std::runtime_error system_error(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

// The test's own environment without the dropped variables, then the run's settings.
std::vector<std::string> environment_for(const Settings &settings)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        bool dropped = false;
        for (const std::string &prefix : settings.dropped_prefixes) {
            dropped = dropped || std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0;
        }
        if (!dropped) {
            result.emplace_back(*entry);
        }
    }
    for (const auto &[name, value] : settings.environment) {
        result.push_back(name + "=" + value);
    }
    return result;
}

// Where one of the player's output streams goes: the child's end, and the end we read.
class Stream
{
  public:
    explicit Stream(const Settings &settings = {}, bool is_stdout = false)
    {
        filled_ = !is_stdout && settings.stderr_full;
        if (is_stdout && settings.stdout_to == Stdout::file) {
            child_ =
                open(settings.stdout_file.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | (settings.stdout_append ? O_APPEND : O_TRUNC),
                     0644);
            if (child_ < 0) {
                throw system_error("open " + settings.stdout_file);
            }
            file_ = true;
        } else if (is_stdout && settings.stdout_to == Stdout::null) {
            child_ = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (child_ < 0) {
                throw system_error("open /dev/null");
            }
        } else if (is_stdout && settings.stdout_to == Stdout::terminal) {
            open_terminal();
        } else if (is_stdout && settings.stdout_to == Stdout::held_terminal) {
            open_terminal();
            fill_terminal();
        } else if (is_stdout && settings.stdout_to == Stdout::closed) {
            // no descriptor at all
        } else {
            // Close-on-exec, so that players started at the same time by other threads do not
            // hold our end open; dup2 in the child clears the flag on its copy.
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                throw system_error("pipe2");
            }
            parent_ = ends[0];
            child_ = ends[1];
            if (filled_) {
                fill_pipe();
            }
        }
    }
    ~Stream()
    {
        close_fd(parent_);
        close_fd(child_);
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    int parent() const { return parent_; }  // -1 for a file and /dev/null
    int child() const { return child_; }
    bool is_file() const { return file_; }
    void close_parent() { close_fd(parent_); }
    void close_child()
    {
        if (!file_) {
            close_fd(child_);  // a file's size is watched through our copy
        }
    }
    off_t file_size() const
    {
        struct stat status;
        return fstat(child_, &status) == 0 ? status.st_size : 0;
    }

  private:
    // A terminal in raw mode, so that the player's bytes arrive unchanged.
    void open_terminal()
    {
        parent_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (parent_ < 0 || grantpt(parent_) != 0 || unlockpt(parent_) != 0 ||
            ptsname_r(parent_, name, sizeof name) != 0) {
            throw system_error("posix_openpt");
        }
        child_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode;
        if (child_ < 0 || tcgetattr(child_, &mode) != 0) {
            throw system_error(std::string("open ") + name);
        }
        cfmakeraw(&mode);
        tcsetattr(child_, TCSANOW, &mode);
    }
    // Written full from our side, as a terminal nobody reads becomes: the next write waits.
    // The kernel moves what a terminal takes on to its reader's side in the background, which
    // makes room again: full is when a pause makes none.
    void fill_terminal()
    {
        int flags = fcntl(child_, F_GETFL);
        fcntl(child_, F_SETFL, flags | O_NONBLOCK);
        static const char filler[4096] = {};
        for (bool took = true; took;) {
            took = false;
            while (write(child_, filler, sizeof filler) > 0 || errno == EINTR) {
                took = true;
            }
            timespec pause{0, 20'000'000};
            nanosleep(&pause, nullptr);
        }
        fcntl(child_, F_SETFL, flags);
    }

    void fill_pipe()
    {
        int flags = fcntl(child_, F_GETFL);
        fcntl(child_, F_SETFL, flags | O_NONBLOCK);
        static const char filler[4096] = {};
        while (write(child_, filler, sizeof filler) > 0 || errno == EINTR) {
        }
        // What is less than a page still goes in.
        while (write(child_, filler, 1) > 0 || errno == EINTR) {
        }
        fcntl(child_, F_SETFL, flags);
    }

  public:
    bool is_filled() const { return filled_; }
    // What the player wrote after the filler of a full pipe or a held terminal, read once it
    // has ended.
    std::string drain_after_filler()
    {
        close_child();
        fcntl(parent_, F_SETFL, fcntl(parent_, F_GETFL) | O_NONBLOCK);
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = read(parent_, buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, static_cast<size_t>(n));
        }
        size_t end_of_filler = bytes.find_first_not_of('\0');
        return end_of_filler == std::string::npos ? "" : bytes.substr(end_of_filler);
    }

  private:
    static void close_fd(int &fd)
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    int parent_ = -1;
    int child_ = -1;
    bool file_ = false;
    bool filled_ = false;
};

}  // namespace

std::string Outcome::describe() const
{
    std::string s;
    if (timed_out) {
        s += "timed out; ";
    }
    if (exited) {
        s += "exit status " + std::to_string(status);
    } else if (signaled) {
        s += "killed by signal " + std::to_string(signal);
    } else {
        s += "did not end";
    }
    s += "; stdout " + std::to_string(out.size()) + " bytes, starting \"" + out.substr(0, 120) +
         "\"; stderr \"" + err.substr(0, 400) + "\"";
    return s;
}

Outcome run_bliptune(const std::vector<std::string> &arguments, const Settings &settings)
{
    // prlimit sets the limits on itself and becomes the player, under the same process id. A
    // wrapper comes first and runs the rest.
    std::vector<std::string> argv_strings = settings.wrapper;
    if (!settings.limits.empty()) {
        argv_strings.push_back("/usr/bin/prlimit");
        argv_strings.insert(argv_strings.end(), settings.limits.begin(), settings.limits.end());
        argv_strings.push_back("--");
    }
    std::string program = argv_strings.empty() ? BLIPTUNE_PATH : argv_strings.front();
    argv_strings.push_back(BLIPTUNE_PATH);
    argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_strings = environment_for(settings);
    std::vector<char *> argv = c_strings(argv_strings);
    std::vector<char *> envp = c_strings(env_strings);

    Stream out(settings, true), err(settings);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (settings.stdout_to == Stdout::closed) {
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out.child(), STDOUT_FILENO);
    }
    if (settings.stderr_closed) {
        posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_adddup2(&actions, err.child(), STDERR_FILENO);
    }

    // The player starts as a shell's foreground job would: the break signals at their default
    // action (a background job in a script would have SIGINT ignored), nothing blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, s);
    }
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (settings.own_process_group) {
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);

    steady::time_point start = steady::now();
    pid_t pid;
    int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        errno = spawned;
        throw system_error("posix_spawn " + program);
    }
    out.close_child();
    err.close_child();
    if (settings.stdout_to == Stdout::closed_pipe) {
        out.close_parent();
    }

    Outcome outcome;
    steady::time_point deadline = start + settings.timeout;
    bool signal_due = settings.signal != 0;
    bool on_time = settings.signal_after.count() > 0;
    bool on_output = !on_time && !settings.signal_when;
    steady::time_point signal_at = start + settings.signal_after;
    auto send_signal = [&] {
        if (signal_due) {
            kill(pid, settings.signal);
            signal_due = false;
        }
    };
    // Looked at every millisecond: a file's size, and what signal_when asks of the process.
    bool watching = (on_output && out.is_file()) || (!on_time && settings.signal_when);
    // An unread pipe stays open on our side and is never looked at.
    bool out_open = out.parent() >= 0 && settings.stdout_to != Stdout::unread_pipe &&
                    settings.stdout_to != Stdout::held_terminal;
    bool err_open = !settings.stderr_closed && !settings.stderr_full;
    // With nothing to read, the end of the process is looked for every millisecond.
    bool nothing_to_read = !out_open && !err_open;
    auto running = [pid] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    };
    while (out_open || err_open || (nothing_to_read && running())) {
        steady::time_point now = steady::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (left.count() <= 0) {
            outcome.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (signal_due && (on_time     ? now >= signal_at
                           : on_output ? out.is_file() && out.file_size() > 0
                                       : settings.signal_when(pid))) {
            send_signal();
        }
        int wait_ms = static_cast<int>(left.count());
        if ((signal_due && watching) || nothing_to_read) {
            wait_ms = 1;
        } else if (signal_due && on_time) {
            auto until_signal = std::chrono::ceil<std::chrono::milliseconds>(signal_at - now);
            wait_ms = std::min(wait_ms, static_cast<int>(until_signal.count()));
        }
        pollfd fds[2] = {{out_open ? out.parent() : -1, POLLIN, 0},
                         {err_open ? err.parent() : -1, POLLIN, 0}};
        int ready = poll(fds, 2, wait_ms);
        if (ready < 0 && errno != EINTR) {
            kill(pid, SIGKILL);
            throw system_error("poll");
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(n));
                if (i == 0 && on_output) {
                    send_signal();
                }
            } else if (n == 0 || errno != EINTR) {
                // A terminal reports EIO once the player's end is closed.
                (i == 0 ? out_open : err_open) = false;
            }
        }
    }

    int wait_status = 0;
    rusage usage{};
    while (wait4(pid, &wait_status, 0, &usage) < 0) {
        if (errno != EINTR) {
            throw system_error("wait4");
        }
    }
    outcome.wall = steady::now() - start;
    auto from_timeval = [](const timeval &t) {
        return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
    };
    outcome.cpu = from_timeval(usage.ru_utime) + from_timeval(usage.ru_stime);
    if (WIFEXITED(wait_status)) {
        outcome.exited = true;
        outcome.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        outcome.signaled = true;
        outcome.signal = WTERMSIG(wait_status);
    }
    if (out.is_file()) {
        outcome.out = read_file(settings.stdout_file);
    }
    if (settings.stdout_to == Stdout::held_terminal) {
        outcome.out = out.drain_after_filler();
    }
    if (err.is_filled()) {
        outcome.err = err.drain_after_filler();
    }
    return outcome;
}

}  // namespace test_support
