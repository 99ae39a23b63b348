// The emulated PC's own parts tried as a careless user and a hostile machine would: settings
// that name the wrong files, closed standard streams, full disks and small limits, breaks while
// output blocks, signals at any moment. Each run is judged by what a user would check: the
// input file's bytes unchanged, the trace a trace to its last line, the capture a WAV file
// whose header agrees with its length, the message and the exit status.

#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <unistd.h>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"
#include "trace_checks.h"

namespace e2e
{
namespace
{

using namespace test_support;
namespace fs = std::filesystem;

// A ramp of every byte value at 8 kHz.
std::vector<uint8_t> wave_of(size_t samples)
{
    std::vector<uint8_t> bytes(samples);
    for (size_t i = 0; i < samples; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7);
    }
    return make_wave(8000, bytes);
}

// What a case's run is given: the file to play (sample.wav, in the case's own directory) and
// the files its settings name there.
struct Case {
    const TempDir &dir;
    std::string input;
    std::string trace;    // dir/trace.txt unless the case names another
    std::string capture;  // dir/capture.wav unless the case names another
    Settings settings;
};

enum class Record {
    absent,   // the setting refused: the file was never made
    whole,    // complete: a trace to its exit line, a capture whose header tells its length
    cut,      // a write failed: cut back, still valid, the trace still ends with its exit line
    unknown,  // /dev/full and the like: nothing to read back
};

struct Fault {
    const char *name;
    std::function<void(Case &)> arrange;
    std::set<int> statuses;  // the exit statuses allowed (never a signal)
    const char *message;     // on standard error ("" where none is asked for)
    Record trace = Record::absent;
    Record capture = Record::absent;
    size_t samples = 400;
};

void PrintTo(const Fault &fault, std::ostream *os)
{
    *os << fault.name;
}

void trace_to(Case &run, const std::string &path)
{
    run.trace = path;
    run.settings.environment.push_back({"BLIPTUNE_TRACE", path});
}

void capture_to(Case &run, const std::string &path)
{
    run.capture = path;
    run.settings.environment.push_back({"BLIPTUNE_CAPTURE", path});
}

testing::AssertionResult check_trace(const std::string &path, Record record, int status)
{
    bool exists = fs::exists(path);
    if (record == Record::absent || record == Record::unknown) {
        if (record == Record::absent && exists) {
            return testing::AssertionFailure() << path << " was made";
        }
        return testing::AssertionSuccess();
    }
    Trace trace;
    std::string problem = parse_trace(read_file(path), trace, record == Record::cut);
    if (!problem.empty()) {
        return testing::AssertionFailure() << problem;
    }
    if (trace.exit.status != std::to_string(status)) {
        return testing::AssertionFailure() << "the trace ends with exit " << trace.exit.status;
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult check_capture(const std::string &path, Record record)
{
    bool exists = fs::exists(path);
    if (record == Record::absent) {
        return exists ? testing::AssertionFailure() << path << " was made"
                      : testing::AssertionSuccess();
    }
    if (record == Record::unknown) {
        return testing::AssertionSuccess();
    }
    std::string problem = wav_problem(read_bytes(path), record == Record::whole);
    if (!problem.empty()) {
        return testing::AssertionFailure() << path << ": " << problem;
    }
    return testing::AssertionSuccess();
}

class NothingLost : public testing::TestWithParam<Fault>
{
};

TEST_P(NothingLost, InputKeptRecordsValidMessageAndStatus)
{
    const Fault &fault = GetParam();
#if defined(__SANITIZE_ADDRESS__)
    if (std::string(fault.name).find("AddressSpace") != std::string::npos) {
        GTEST_SKIP() << "AddressSanitizer needs more address space than the limit allows";
    }
#endif
    TempDir dir;
    Case run{dir, dir.file("sample.wav"), dir.file("trace.txt"), dir.file("capture.wav"), {}};
    std::vector<uint8_t> input = wave_of(fault.samples);
    write_file(run.input, input);
    run.settings.environment = {{"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}};
    run.settings.timeout = std::chrono::seconds(30);
    fault.arrange(run);

    Outcome outcome = run_bliptune({run.input}, run.settings);
    ASSERT_TRUE(outcome.exited) << outcome.describe();
    EXPECT_TRUE(fault.statuses.count(outcome.status)) << outcome.describe();
    EXPECT_NE(outcome.err.find(fault.message), std::string::npos) << outcome.err;
    EXPECT_EQ(read_bytes(run.input), input) << "the input file was changed";
    EXPECT_TRUE(check_trace(run.trace, fault.trace, outcome.status));
    EXPECT_TRUE(check_capture(run.capture, fault.capture));
}

const Fault faults[] = {
    {"CaptureIsTheInput",
     [](Case &run) {
         capture_to(run, run.input);
         run.capture = run.dir.file("capture.wav");  // nothing else may appear
     },
     {2},
     "BLIPTUNE_CAPTURE"},
    {"TraceIsTheInputSpelledAnotherWay",
     [](Case &run) {
         trace_to(run, run.dir.file("../" + run.dir.path().filename().string() + "/./sample.wav"));
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "BLIPTUNE_TRACE"},
    {"TraceIsASymbolicLinkToTheInput",
     [](Case &run) {
         fs::create_symlink(run.input, run.dir.file("link.txt"));
         trace_to(run, run.dir.file("link.txt"));
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "BLIPTUNE_TRACE"},
    {"CaptureIsAHardLinkToTheInput",
     [](Case &run) {
         fs::create_hard_link(run.input, run.dir.file("other.wav"));
         capture_to(run, run.dir.file("other.wav"));
         run.capture = run.dir.file("capture.wav");
     },
     {2},
     "BLIPTUNE_CAPTURE"},
    {"TraceAndCaptureNameOneNewFile",
     [](Case &run) {
         trace_to(run, run.dir.file("out"));
         capture_to(run, run.dir.file("./out"));
     },
     {2},
     "BLIPTUNE_TRACE=",
     Record::absent,
     Record::absent},
    {"TraceAndCaptureThroughADanglingLink",
     [](Case &run) {
         fs::create_symlink(run.dir.file("target"), run.dir.file("link"));
         trace_to(run, run.dir.file("target"));
         capture_to(run, run.dir.file("link"));
     },
     {2},
     "name one file",
     Record::absent,
     Record::absent},
    {"StandardOutputClosed",
     [](Case &run) {
         trace_to(run, run.trace);
         run.settings.stdout_to = Stdout::closed;
     },
     {0},
     "",
     Record::whole},
    {"StandardErrorClosedAndNoSoundDevice",
     [](Case &run) {
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"BLIPTUNE_TRACE", run.trace},
                                     {"BLIPTUNE_CAPTURE", run.capture},
                                     {"SDL_AUDIODRIVER", "no-such-driver"}};
         run.settings.stderr_closed = true;
     },
     {0},
     "",
     Record::whole,
     Record::whole},
    {"TraceBeyondTheFileSizeLimit",
     [](Case &run) {
         trace_to(run, run.trace);
         run.settings.limits = {"--fsize=60000"};
     },
     {2},
     "BLIPTUNE_TRACE",
     Record::cut,
     Record::absent,
     20000},
    {"TraceOnAFullDevice",
     [](Case &run) { trace_to(run, "/dev/full"); },
     {2},
     "No space left on device",
     Record::unknown},
    {"SmallAddressSpace",
     [](Case &run) {
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.limits = {"--as=26000000"};
     },
     {0, 2},
     "",
     Record::whole,
     Record::unknown,
     4000},
};

INSTANTIATE_TEST_SUITE_P(Faults, NothingLost, testing::ValuesIn(faults),
                         [](const testing::TestParamInfo<Fault> &info) { return info.param.name; });

// A break while standard output blocks on a pipe that nobody reads: the blocked write gives
// way, the machine is put back, and the process ends by the signal.
TEST(NothingLost, BreakStopsPlaybackWhileOutputBlocks)
{
    TempDir dir;
    std::string wave = dir.file("long.wav");
    std::vector<uint8_t> bytes = wave_of(65535 - 44);
    write_file(wave, bytes);
    std::string trace_path = dir.file("trace.txt");
    Settings settings;
    settings.environment = {
        {"BLIPTUNE_SPEED", "1"}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_TRACE", trace_path}};
    settings.stdout_to = Stdout::unread_pipe;
    settings.signal = SIGINT;
    settings.signal_after = std::chrono::milliseconds(3000);  // the pipe is full after ~1.5 s
    settings.timeout = std::chrono::seconds(20);
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.signaled) << run.describe();
    EXPECT_EQ(run.signal, SIGINT);
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_TRUE(check_playback(trace, bytes, 8000, "signal:2"));
    EXPECT_LT(counts_played(trace).size(), bytes.size() - 44) << "the break was not seen";
}

// Signals that end the process, at any moment of a run with a trace and a capture, the
// machine's own end included: both files are valid whenever the process ends.
TEST(NothingLost, EndingSignalsAtRandomMomentsLeaveValidFiles)
{
    std::mt19937 random(20261223);
    const int signals[] = {SIGUSR1, SIGTERM, SIGQUIT, SIGINT};
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    std::vector<uint8_t> bytes = wave_of(20000);
    write_file(wave, bytes);
    for (int round = 0; round < 32; ++round) {
        int signal_number = signals[round % 4];
        // Every other round falls in the start, where the files are made one after the other.
        int latest_ms = round % 2 == 0 ? 150 : 40;
        int after_ms = std::uniform_int_distribution<int>(1, latest_ms)(random);
        SCOPED_TRACE("signal " + std::to_string(signal_number) + " after " +
                     std::to_string(after_ms) + " ms");
        std::string trace_path = dir.file("trace.txt");
        std::string capture_path = dir.file("capture.wav");
        Settings settings;
        settings.environment = {{"BLIPTUNE_SPEED", "max"},
                                {"BLIPTUNE_AUDIO", "none"},
                                {"BLIPTUNE_TRACE", trace_path},
                                {"BLIPTUNE_CAPTURE", capture_path}};
        settings.stdout_to = Stdout::null;
        settings.signal = signal_number;
        settings.signal_after = std::chrono::milliseconds(after_ms);
        settings.timeout = std::chrono::seconds(30);
        Outcome run = run_bliptune({wave}, settings);
        ASSERT_FALSE(run.timed_out) << run.describe();
        if (!fs::exists(trace_path)) {
            EXPECT_FALSE(fs::exists(capture_path)) << "a capture but no trace";
            continue;  // ended before the machine started: nothing was made
        }
        std::string status =
            run.signaled ? "signal:" + std::to_string(run.signal) : std::to_string(run.status);
        Trace trace;
        ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
        EXPECT_EQ(trace.exit.status, status);
        EXPECT_EQ(wav_problem(read_bytes(capture_path), true), "");
        fs::remove(trace_path);
        fs::remove(capture_path);
    }
}

}  // namespace
}  // namespace e2e
