// Running the built bliptune as a user would, and the files it is given.
//
// The player is started with posix_spawn (the randomized test starts several at once from
// threads, where fork would copy the whole test process), with stdout and stderr on pipes that
// are drained while it runs: a long playback prints far more than a pipe holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace e2e
{

// The canonical header's length, and the sample rate's offset in it.
inline constexpr size_t header_size = 44;
inline constexpr size_t rate_offset = 24;

enum class Stdout { pipe, terminal, file, closed_pipe };

struct Settings {
    // BLIPTUNE_* variables of the emulated machine, as name and value; every other BLIPTUNE_*
    // variable of the test's own environment is removed.
    std::vector<std::pair<std::string, std::string>> environment;
    std::chrono::milliseconds timeout{60'000};
    // When set, this signal is sent to the player as soon as its first output arrives. On a
    // pipe or a file, that output is a full block of counter texts: playback runs.
    int signal_on_output = 0;
    // When set, the signal goes instead as soon as this returns true for the player's process
    // id; it is asked every millisecond.
    std::function<bool(pid_t)> signal_when;
    // Standard output: a pipe, a terminal (in raw mode, so that bytes pass unchanged), the
    // file stdout_file, whose contents become Outcome::out at the end, or a pipe whose reader
    // has gone, so that every write fails.
    Stdout stdout_to = Stdout::pipe;
    std::string stdout_file;
};

struct Outcome {
    std::string out;  // standard output, byte for byte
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

Outcome run_player(const std::vector<std::string> &arguments, const Settings &settings = {});

// A directory of its own under the system's temporary directory, removed with its contents.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A file whose header holds `rate` at offset 24 (all other header bytes zero) followed by the
// given sample bytes.
std::vector<uint8_t> make_wave(uint32_t rate, const std::vector<uint8_t> &samples);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::string read_file(const std::string &path);

}  // namespace e2e
