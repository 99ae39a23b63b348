// Runs that the host disturbs: traced by strace, held by a tracer inside the set-up, stopped
// and continued. Each must end as an undisturbed run ends, with the same trace and capture:
// emulated time follows the machine, not the host's hiccups.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"
#include "trace_checks.h"

namespace e2e
{
namespace
{

using namespace std::chrono_literals;
using namespace test_support;

// Whether a tracer is installed and may trace here (a container can forbid ptrace).
bool can_trace(const std::vector<std::string> &tracer)
{
    std::string command;
    for (const std::string &word : tracer) {
        command += word + " ";
    }
    return std::system((command + "true >/dev/null 2>&1").c_str()) == 0;
}

const std::vector<std::string> strace_all = {"strace", "-f", "-o", "/dev/null"};
const std::vector<std::string> gdb_run = {"gdb", "-q", "-batch", "-ex", "run", "--args"};
constexpr const char *cannot_trace =
    " cannot trace here: not installed (scripts/install-deps installs it) or ptrace forbidden";

// Sample bytes of every value, so that a sample played out of turn shows.
std::vector<uint8_t> samples(size_t count)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<uint8_t>(i * 37 + i / 256));
    }
    return bytes;
}

struct Played {
    Outcome run;
    std::vector<std::string> lines;  // the trace's lines, those that vary with speed masked
    std::vector<uint8_t> capture;
};

// One run with a trace and a capture, judged as any playback is judged.
Played play(const TempDir &dir, const std::string &name, const std::vector<uint8_t> &wave,
            const std::string &speed, Settings settings = {})
{
    std::string trace_path = dir.file(name + ".trace");
    std::string capture_path = dir.file(name + ".wav");
    settings.environment = {{"BLIPTUNE_SPEED", speed},
                            {"BLIPTUNE_AUDIO", "none"},
                            {"BLIPTUNE_TRACE", trace_path},
                            {"BLIPTUNE_CAPTURE", capture_path}};
    settings.stdout_to = Stdout::null;
    if (!settings.wrapper.empty()) {
        // The leak checker of a sanitizer build cannot work under a tracer.
        const char *options = std::getenv("ASAN_OPTIONS");
        settings.dropped_prefixes.push_back("ASAN_OPTIONS=");
        settings.environment.push_back(
            {"ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=0"});
    }
    Played played{run_bliptune({dir.file("sample.wav")}, settings), {}, {}};
    EXPECT_TRUE(played.run.exited && played.run.status == 0) << played.run.describe();
    Trace trace;
    EXPECT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_TRUE(check_playback(trace, wave, 8000, "0"));
    played.lines = speed_independent_lines(trace);
    played.capture = read_bytes(capture_path);
    return played;
}

class Disturbed : public testing::TestWithParam<const char *>
{
  protected:
    void SetUp() override
    {
        wave_ = make_wave(8000, samples(4000));
        write_file(dir_.file("sample.wav"), wave_);
    }
    const Played &undisturbed()
    {
        if (!reference_) {
            reference_ = play(dir_, "undisturbed", wave_, GetParam());
        }
        return *reference_;
    }
    void expect_as_undisturbed(const Played &played)
    {
        EXPECT_EQ(played.lines, undisturbed().lines);
        EXPECT_FALSE(played.capture.empty());
        EXPECT_TRUE(played.capture == undisturbed().capture) << "the captures differ";
    }
    TempDir dir_;
    std::vector<uint8_t> wave_;
    std::optional<Played> reference_;
};

// Under a tracer every signal stops the process and waits for the tracer, which costs more
// than the interrupt clock's shortest period: main must still get to run, and the run must
// end. gdb runs with its default settings, as a user starts it.
TEST_P(Disturbed, EndsUnderStrace)
{
    if (!can_trace(strace_all)) {
        GTEST_SKIP() << "strace" << cannot_trace;
    }
    Settings settings;
    settings.wrapper = strace_all;
    settings.timeout = 120s;
    expect_as_undisturbed(play(dir_, "strace", wave_, GetParam(), settings));
}

TEST_P(Disturbed, EndsUnderGdb)
{
    if (!can_trace(gdb_run)) {
        GTEST_SKIP() << "gdb" << cannot_trace;
    }
    Settings settings;
    settings.wrapper = gdb_run;
    settings.timeout = 120s;
    expect_as_undisturbed(play(dir_, "gdb", wave_, GetParam(), settings));
}

// A tracer holds main for 300 ms at each of its first signal-mask calls, which are those of
// its hardware accesses, the set-up's among them: main is off the processor inside its run of
// accesses for longer than any quiet window lasts in wall time, and still no interrupt may
// come inside the set-up.
TEST_P(Disturbed, HeldInsideTheSetUp)
{
    if (!can_trace(strace_all)) {
        GTEST_SKIP() << "strace" << cannot_trace;
    }
    Settings settings;
    settings.wrapper = {"strace",
                        "-o",
                        "/dev/null",
                        "-e",
                        "trace=rt_sigprocmask",
                        "-e",
                        "inject=rt_sigprocmask:delay_exit=300000:when=1..20"};
    settings.timeout = 120s;
    expect_as_undisturbed(play(dir_, "held", wave_, GetParam(), settings));
}

INSTANTIATE_TEST_SUITE_P(Speeds, Disturbed, testing::Values("max", "8", "1"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == 'm' ? "Max" : "Speed") +
                                    (info.param[0] == 'm' ? "" : info.param);
                         });

// Stopped for two seconds in the middle of playback (SIGSTOP, or the terminal's Ctrl-Z) and
// continued: the machine pauses with the process. Had emulated time run on meanwhile, the rest
// of the sound would go by in a rush and the run would end early: so the run lasts the sound's
// half second plus the stop (less the little the clock makes up after a stall), which only a
// machine slower than real time could make longer.
class StoppedAndContinued : public testing::TestWithParam<int>
{
};

// The process's state letter as the kernel shows it ('T': stopped), or 0.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name_end = line.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= line.size() ? 0 : line[name_end + 2];
}

TEST_P(StoppedAndContinued, PausesTheMachine)
{
    TempDir dir;
    std::vector<uint8_t> wave = make_wave(8000, samples(4000));
    write_file(dir.file("sample.wav"), wave);
    Played undisturbed = play(dir, "undisturbed", wave, "1");

    constexpr auto stop_at = 200ms;
    constexpr auto stopped_for = 2s;
    Settings settings;
    settings.own_process_group = true;
    settings.signal = SIGCONT;
    auto start = std::chrono::steady_clock::now();
    bool stopped = false;
    bool seen_stopped = false;
    settings.signal_when = [&](pid_t pid) {
        auto now = std::chrono::steady_clock::now();
        if (!stopped && now - start >= stop_at) {
            kill(pid, GetParam());
            stopped = true;
        }
        seen_stopped = seen_stopped || (stopped && process_state(pid) == 'T');
        return stopped && now - start >= stop_at + stopped_for;
    };
    Played played = play(dir, "stopped", wave, "1", settings);
    EXPECT_TRUE(seen_stopped) << "the player never stopped";
    EXPECT_EQ(played.lines, undisturbed.lines);
    EXPECT_TRUE(played.capture == undisturbed.capture) << "the captures differ";
    EXPECT_GE(played.run.wall, stopped_for + 500ms - 150ms) << "emulated time ran on";
    EXPECT_LT(played.run.wall, stopped_for + 30s);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedAndContinued, testing::Values(SIGSTOP, SIGTSTP),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace e2e
