// Running the built bliptune as a user would, for the tests and the benchmarks that judge it.
//
// The player is started with posix_spawn (the randomized test starts several at once from
// threads, where fork would copy the whole test process), with stdout and stderr on pipes that
// are drained while it runs: a long playback prints far more than a pipe holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace test_support
{

// Standard output: a pipe, a terminal (in raw mode, so that bytes pass unchanged), the file
// Settings::stdout_file, whose contents become Outcome::out at the end, a pipe whose reader
// has gone, so that every write fails, /dev/null, for a run whose output is no part of what
// is judged, a pipe that is never read, so that writes block once it is full, or no
// descriptor at all (closed, as by the shell's >&-), or a terminal that is full before the
// player starts and never read while it runs (held, as with Ctrl-S), so that its first print
// waits: what the player got through is read after the end.
enum class Stdout { pipe, terminal, file, closed_pipe, null, unread_pipe, closed, held_terminal };

struct Settings {
    // Variables for the run, as name and value: the emulated machine's BLIPTUNE_* and the like.
    std::vector<std::pair<std::string, std::string>> environment;
    // The test's own variables whose names begin with one of these are removed first, so that
    // a setting of the shell that runs the tests cannot change the run.
    std::vector<std::string> dropped_prefixes = {"BLIPTUNE_"};
    std::chrono::milliseconds timeout{60'000};
    // When set, this signal is sent to the player once: signal_after after the start when that
    // is set; else as soon as signal_when returns true for the player's process id (it is
    // asked every millisecond) when that is set; else as soon as the player's first output
    // arrives. On a pipe or a file, that output is a full block of counter texts: playback runs.
    int signal = 0;
    std::chrono::milliseconds signal_after{0};
    std::function<bool(pid_t)> signal_when;
    Stdout stdout_to = Stdout::pipe;
    std::string stdout_file;
    bool stdout_append = false;  // Stdout::file opened as `>>` opens it, not emptied
    bool stderr_closed = false;
    // Standard error a pipe that is full before the player starts and is read only once it
    // has ended, so that its first line waits: what it got through is read after the end.
    bool stderr_full = false;
    // Resource limits for the player, as prlimit(1) options, e.g. "--fsize=100000".
    std::vector<std::string> limits;
    // A command that runs the player, found on the PATH, e.g. {"strace", "-o", "/dev/null"}:
    // it is given the player's path and arguments after its own. Signals go to its process.
    std::vector<std::string> wrapper;
    // The player in a process group of its own, as a shell with job control starts a job: the
    // kernel then delivers the terminal's stop signal (SIGTSTP) however the tests were started.
    bool own_process_group = false;
};

struct Outcome {
    std::string out;  // standard output, byte for byte; empty for Stdout::null
    std::string err;
    bool exited = false;  // normal end; then status is the exit status
    int status = -1;
    bool signaled = false;  // killed by a signal; then signal is its number
    int signal = 0;
    bool timed_out = false;            // killed by us after the timeout
    std::chrono::nanoseconds wall{0};  // from the start to the end of the process
    std::chrono::nanoseconds cpu{0};   // the player's user and system time

    std::string describe() const;  // for failure messages
};

// Throws std::runtime_error when the player cannot be started or watched.
Outcome run_bliptune(const std::vector<std::string> &arguments, const Settings &settings = {});

}  // namespace test_support
