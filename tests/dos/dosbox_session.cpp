/*
 * Runs a batch of DOS commands in DOSBox inside a temporary directory, and offers the signal
 * arithmetic to judge the sound it recorded. A Session gathers files and batch lines; nothing runs
 * until run() writes RUN.BAT and the configuration, starts DOSBox as a child process and waits for
 * it under one deadline. With audio capture, a private X server must be up before DOSBox starts,
 * and keys sent through xdotool begin the recording. The results come back in an Outcome and as
 * files on the drive directory. The capture then goes through left_channel(), sounds() and
 * pitch(), in that order, each working on what the one before returned.
 */
#include "dosbox_session.h"

#include "support/process.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sndfile.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef BLIPTUNE_DOS_EXE
#error "BLIPTUNE_DOS_EXE must name the built BLIPTUNE.EXE"
#endif
#ifndef BLIPTUNE_DOS_PROBE
#error "BLIPTUNE_DOS_PROBE must name the built PROBE.EXE"
#endif
#ifndef BLIPTUNE_DOS_HEAVY
#error "BLIPTUNE_DOS_HEAVY must name the built HEAVY.EXE"
#endif
#ifndef BLIPTUNE_DOS_TEMPO
#error "BLIPTUNE_DOS_TEMPO must name the built TEMPO.EXE"
#endif

// POSIX leaves it to the program to declare this variable; no header has to.
extern char **environ;

namespace dosbox
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace
{

// Turns each line feed into CR LF, so "a\nb" becomes "a\r\nb". The text must not hold carriage
// returns before its line feeds already, or they would be doubled.
std::string dos_lines(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Writes the bytes unchanged: a caller that needs DOS line ends converts the text first.
void write_text(const fs::path &path, const std::string &text)
{
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Starts argv[0] with `extra` added to our environment, output to `log` (appended), and the
// write end of `pipe_fd`, if given, as descriptor 3.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra,
            const fs::path &log, int pipe_fd = -1)
{
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        bool overridden = false;
        for (const std::string &x : extra) {
            // Compares up to and including the '=': an extra "HOME=/x" replaces our HOME but
            // leaves a variable such as HOMEDIR alone. The old entry is dropped because with two
            // of the same name a lookup would normally find the first.
            overridden |= entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        }
        if (!overridden) {
            environment.push_back(entry);
        }
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    std::vector<std::string> argv_copy = argv;
    std::vector<char *> envp = test_support::c_strings(environment);
    std::vector<char *> args = test_support::c_strings(argv_copy);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order they were added, so descriptor 1 is already the log here. Both
    // outputs then share one open file, and neither overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (pipe_fd >= 0) {
        // The caller's pipe descriptors are close-on-exec, but a duplicate made by dup2 is not, so
        // descriptor 3 is what the child keeps of the pipe.
        posix_spawn_file_actions_adddup2(&actions, pipe_fd, 3);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error
    // number rather than setting errno; callers just see -1.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process to end, at most until `deadline`; its status, or nothing.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // The process has been reaped now, so its pid must not be waited for or signalled
            // again. A death by signal is reported as shells do: SIGKILL, 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // The deadline is looked at after waitpid, so a process that has already ended is still
        // reported when the time is up.
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
}

// SIGKILL cannot be caught or ignored, which is why the wait that follows needs no time limit; it
// also keeps a zombie from staying behind.
void stop(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Runs the command through the shell and returns its standard output. The exit status is dropped:
// a command that fails without output looks like one that had nothing to say.
std::string output_of(const std::string &shell_command)
{
    std::string out;
    FILE *pipe = popen(shell_command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) {
        out += buffer;
    }
    pclose(pipe);
    return out;
}

// An X server of its own, so that DOSBox has a window to take the capture key. name() is ""
// if it did not come up. It must not reset when its last client leaves, as an X server does
// by default: our check that it answers would otherwise make DOSBox's connection fail.
class VirtualDisplay
{
  public:
    VirtualDisplay(const std::string &xvfb, const std::string &xdotool, const fs::path &log)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        // With -displayfd the server picks a free display number itself, so several sessions can
        // run side by side.
        pid_ = spawn(
            {xvfb, "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
            {}, log, fds[1]);
        // Our copy of the write end has to go, or the read below would see no end of file if Xvfb
        // died early and would sit out the whole poll timeout.
        close(fds[1]);
        // Xvfb writes its display number and then a line feed once it takes connections (a
        // loaded machine can take its time); it ends itself if the pipe closes before the
        // line feed.
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        char c = 0;
        // The 30 seconds apply to each byte. If the server ends, poll reports the hang-up and read
        // returns 0, which ends the loop with c not a line feed.
        while (pid_ > 0 && c != '\n' && poll(&ready, 1, 30000) == 1 && read(fds[0], &c, 1) == 1) {
            number += c;
        }
        close(fds[0]);
        std::string name;
        if (c == '\n') {
            // atoi stops at the line feed, so "99\n" gives ":99".
            name = ":" + std::to_string(atoi(number.c_str()));
        }
        // Up to 100 tries, 100 ms apart. name_ is set only once a client has really connected, so
        // a display that never answers leaves name() empty.
        for (int i = 0; i < 100 && !name.empty(); ++i) {
            if (system(("DISPLAY=" + name + " " + xdotool + " getmouselocation >/dev/null 2>&1")
                           .c_str()) == 0) {
                name_ = name;
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    ~VirtualDisplay()
    {
        // The check matters beyond tidiness: kill() with -1 would signal every process we may
        // signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

std::optional<fs::path> first_wave(const fs::path &directory)
{
    std::error_code error;
    // With the error_code overload a directory that cannot be opened yields an empty range instead
    // of an exception. The order of entries is unspecified, so with several captures the choice is
    // arbitrary.
    for (const auto &entry : fs::directory_iterator(directory, error)) {
        if (entry.path().extension() == ".wav") {
            return entry.path();
        }
    }
    return std::nullopt;
}

// Presses Ctrl+F6 in the DOSBox window until a capture file appears (DOSBox takes the key only
// once it is fully up, some time after its window shows), then tells the batch by `go`.
void start_capture(const std::string &xdotool, const std::string &display, const fs::path &captures,
                   const fs::path &go, std::chrono::steady_clock::time_point deadline)
{
    std::string prefix = "DISPLAY=" + display + " " + xdotool + " ";
    std::string window;
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        // The search may print several window ids, one a line; extracting a word keeps the first,
        // and leaves `window` empty when there is none.
        std::stringstream(output_of(prefix + "search --name DOSBox 2>/dev/null")) >> window;
        std::this_thread::sleep_for(50ms);
    }
    if (window.empty()) {
        return;
    }
    std::this_thread::sleep_for(800ms);
    while (!first_wave(captures) && std::chrono::steady_clock::now() < deadline) {
        output_of(prefix + "windowfocus " + window + " 2>/dev/null");
        output_of(prefix + "key --window " + window + " ctrl+F6 2>/dev/null");
        // Waits up to a second for the file before pressing again: the key is a toggle, and a
        // second press too soon would stop the capture just begun.
        for (int i = 0; i < 20 && !first_wave(captures); ++i) {
            std::this_thread::sleep_for(50ms);
        }
    }
    write_text(go, "go\r\n");
}

}  // namespace

Tools Tools::find()
{
    return {test_support::find_on_path("dosbox"), test_support::find_on_path("Xvfb"),
            test_support::find_on_path("xdotool")};
}

std::vector<uint8_t> sine(double hz, uint32_t rate, size_t count)
{
    std::vector<uint8_t> samples;
    for (size_t i = 0; i < count; ++i) {
        // The values stay within 28 to 228, so they fit a byte without clipping. For 1,000 Hz at
        // 8,000 Hz, sample 2 is the crest, 228, and sample 6 the trough, 28.
        samples.push_back((uint8_t)std::lround(128 + 100 * std::sin(2 * M_PI * hz * i / rate)));
    }
    return samples;
}

double tone_hz(uint32_t rate)
{
    // The two meet at a rate of 4,000 Hz: 8,000 gives 1,000 Hz, 2,000 gives 500 Hz. A cycle thus
    // has at least four samples.
    return std::min(1000.0, rate / 4.0);
}

double played_rate(uint32_t rate)
{
    // The inner division must stay a whole-number one. For 8,000 Hz the divisor is 149, and
    // 1,193,180 / 149 is about 8,007.9 Hz. The rate must be neither 0 nor above the timer's input,
    // which would make the divisor 0.
    return static_cast<double>(test_support::pit_input_hz) / (test_support::pit_input_hz / rate);
}

ProbeClock read_probe_clock(const fs::path &path)
{
    ProbeClock clock;
    // sscanf counts the conversions it made, so `read` is true only if both numbers were there.
    clock.read = std::sscanf(read_file(path).c_str(), "ticks %lu midnight %lu", &clock.ticks,
                             &clock.midnight) == 2;
    return clock;
}

std::vector<double> left_channel(const fs::path &path, int &rate)
{
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        return {};
    }
    std::vector<double> frames((size_t)(info.frames * info.channels));
    sf_readf_double(file, frames.data(), info.frames);
    sf_close(file);
    std::vector<double> left;
    // The samples are interleaved by channel, so a step of one frame stays on the first channel.
    for (size_t i = 0; i < frames.size(); i += (size_t)info.channels) {
        left.push_back(frames[i]);
    }
    rate = info.samplerate;
    return left;
}

std::vector<Span> sounds(const std::vector<double> &samples, int rate)
{
    // 441 samples at 44,100 Hz. The rate must be at least 100, since a block of 0 would keep the
    // loop below from advancing. A last part shorter than a block is left out.
    const size_t block = (size_t)rate / 100;
    std::vector<double> level;
    for (size_t at = 0; at + block <= samples.size(); at += block) {
        double mean = 0, energy = 0;
        for (size_t i = at; i < at + block; ++i) {
            // The level is the deviation from the block's own mean, so a constant offset in the
            // signal does not count as sound.
            mean += samples[i] / (double)block;
        }
        for (size_t i = at; i < at + block; ++i) {
            energy += (samples[i] - mean) * (samples[i] - mean);
        }
        level.push_back(std::sqrt(energy / (double)block));
    }
    double loudest = level.empty() ? 0 : *std::max_element(level.begin(), level.end());
    std::vector<Span> found;
    size_t quiet = 1000;
    for (size_t i = 0; i < level.size(); ++i) {
        if (loudest > 0 && level[i] > loudest / 4) {
            // Gaps of fewer than five quiet blocks are bridged. At 44,100 Hz, loud blocks 10 to 19
            // and 22 to 30 make one span, 4410 to 13671; with five quiet blocks between them they
            // would be two.
            if (quiet >= 5 || found.empty()) {
                found.push_back({i * block, (i + 1) * block});
            }
            found.back().end = (i + 1) * block;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

namespace
{

// Goertzel's recurrence: the energy at one frequency, which need not be a whole number of cycles
// in the window. The result is not scaled by the length, so only powers over the same count can be
// compared.
double power_at(const double *samples, size_t count, double hz, double rate)
{
    double k = 2 * std::cos(2 * M_PI * hz / rate);
    double a = 0, b = 0;
    for (size_t i = 0; i < count; ++i) {
        double next = samples[i] + k * a - b;
        b = a;
        a = next;
    }
    return a * a + b * b - k * a * b;
}

}  // namespace

double pitch(const std::vector<double> &samples, Span span, int rate, double near)
{
    // Leaves out a tenth at either end, where the sound starts and stops.
    size_t margin = (span.end - span.first) / 10;
    const double *start = samples.data() + span.first + margin;
    size_t count = span.end - span.first - 2 * margin;
    double best = 0, best_power = -1;
    // For 1,000 Hz this tries 900 to 1,100 Hz in steps of 0.5 Hz. Of equal powers the lowest
    // frequency wins, so pure silence gives 0.9 of `near`.
    for (double hz = near * 0.9; hz < near * 1.1; hz += near * 0.0005) {
        double power = power_at(start, count, hz, rate);
        if (power > best_power) {
            best_power = power;
            best = hz;
        }
    }
    return best;
}

Session::Session(const Tools &tools) : tools_(tools)
{
    std::string pattern = (fs::temp_directory_path() / "bliptune-dosbox-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real name afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot make a directory for DOSBox");
    }
    root_ = pattern;
    drive_ = root_ / "c";
    fs::create_directories(drive_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "run");
    // A runtime directory is expected to be accessible to its owner alone; this replaces whatever
    // the umask left.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    fs::create_directories(root_ / "captures");
    fs::copy_file(BLIPTUNE_DOS_EXE, drive_ / "BLIPTUNE.EXE");
    fs::copy_file(BLIPTUNE_DOS_PROBE, drive_ / "PROBE.EXE");
    fs::copy_file(BLIPTUNE_DOS_HEAVY, drive_ / "HEAVY.EXE");
    fs::copy_file(BLIPTUNE_DOS_TEMPO, drive_ / "TEMPO.EXE");

    // ERRORLEVEL n holds for every status of n and above, so the first match from the top
    // is the status.
    std::string rc;
    for (int level = 255; level >= 1; --level) {
        rc += "IF ERRORLEVEL " + std::to_string(level) + " GOTO L" + std::to_string(level) + "\n";
    }
    // Reached only if no level matched, so the status is 0. With status 3, the tests for 255 down
    // to 4 fail, the one for 3 jumps to L3, and 3 is written to the file named by the first
    // argument.
    rc += "ECHO 0 >%1\nGOTO END\n";
    for (int level = 255; level >= 1; --level) {
        rc += ":L" + std::to_string(level) + "\nECHO " + std::to_string(level) + " >%1\nGOTO END\n";
    }
    rc += ":END\n";
    write_text(drive_ / "RC.BAT", dos_lines(rc));
}

Session::~Session()
{
    if (!keep_) {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(root_, ignored);
    }
}

void Session::add(const std::string &name, const std::vector<uint8_t> &bytes)
{
    write_file(drive_ / name, bytes);
}

void Session::command(const std::string &line)
{
    // Takes the line without a line end; run() converts the whole batch at once.
    batch_ += line + "\n";
}

void Session::exit_status(const std::string &file)
{
    // CALL is needed for RUN.BAT to go on afterwards. This must come right after the command in
    // question, as the next program replaces its ERRORLEVEL.
    command("CALL RC.BAT " + file);
}

Outcome Session::run(const Options &options)
{
    write_text(drive_ / "RUN.BAT", dos_lines("@ECHO OFF\n" + batch_));
    fs::path captures = root_ / "captures";
    std::ostringstream config;
    config << "[sdl]\nfullscreen=false\noutput=surface\n"
           << "[dosbox]\nmachine=svga_s3\nmemsize=16\ncaptures=" << captures.string() << "\n"
           << "[cpu]\ncore=normal\ncputype=386\ncycles=" << options.cycles << "\n"
           << "[mixer]\nnosound=" << (options.capture_audio ? "false" : "true")
           << "\nrate=44100\nblocksize=1024\n"
           << "[speaker]\npcspeaker=true\n"
           << "[autoexec]\nmount c " << drive_.string() << "\nc:\ncall run.bat\nexit\n";
    fs::path config_path = root_ / "dosbox.conf";
    write_text(config_path, config.str());
    fs::path log = root_ / "dosbox.log";

    Outcome outcome;
    // A home and a runtime directory of its own: ALSA asks PulseAudio's client library whether
    // a server runs, and with neither set that library makes a directory in TMPDIR, which
    // nothing removes.
    std::vector<std::string> environment = {"HOME=" + (root_ / "home").string(),
                                            "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
    // Declared out here so that the X server outlives DOSBox: it is stopped when run() returns,
    // after DOSBox has ended or been killed.
    std::optional<VirtualDisplay> display;
    if (options.capture_audio) {
        display.emplace(tools_.xvfb, tools_.xdotool, root_ / "xvfb.log");
        if (display->name().empty()) {
            outcome.log = "Xvfb did not come up; its log:\n" + read_file(root_ / "xvfb.log");
            return outcome;
        }
        // SDL's disk driver takes a block every DELAY ms. The mixer makes its 1024 frames in
        // 23.2 ms at 44.1 kHz; taken more slowly, the mixer drops what does not fit, and the
        // capture loses it too. SDL must not fall back to a text-mode driver without a window.
        environment.insert(environment.end(),
                           {"DISPLAY=" + display->name(), "SDL_VIDEODRIVER=x11",
                            "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=/dev/null",
                            "SDL_DISKAUDIODELAY=20"});
    } else {
        environment.insert(environment.end(), {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    }

    // Taken after the display is up, so a slow Xvfb does not use up the limit. Starting the
    // capture and waiting for the end share this one deadline.
    auto deadline = std::chrono::steady_clock::now() + options.hang_limit;
    pid_t pid = spawn({tools_.dosbox, "-conf", config_path.string()}, environment, log);
    if (pid > 0) {
        if (options.capture_audio) {
            start_capture(tools_.xdotool, display->name(), captures, drive_ / "GO.TXT", deadline);
        }
        std::optional<int> status = wait_until(pid, deadline);
        if (status) {
            // Also set when a signal ended DOSBox; the status is then above 128.
            outcome.finished = true;
            outcome.status = *status;
        } else {
            stop(pid);
        }
    }
    outcome.log = read_file(log);
    if (std::optional<fs::path> wave = first_wave(captures)) {
        // The path lies in the session's directory, so the file must be read before the Session
        // goes, unless keep() was called.
        outcome.capture = *wave;
    }
    return outcome;
}

}  // namespace dosbox
