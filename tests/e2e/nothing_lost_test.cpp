// The emulated PC's own parts tried as a careless user and a hostile machine would: settings
// that name the wrong files, closed standard streams, full disks and small limits, breaks while
// output blocks, signals at any moment. Each run is judged by what a user would check: the
// input file's bytes unchanged, the trace a trace to its last line, the capture a WAV file
// whose header agrees with its length, the message and the exit status.

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <random>
#include <set>
#include <sys/stat.h>
#include <thread>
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
    std::string argument = "";  // the name the player is given, where it is not the input's
};

enum class Record {
    absent,   // the setting refused: the file was never made
    whole,    // complete: a trace to its exit line, a capture whose header tells its length
    cut,      // a write failed: cut back, still valid, the trace still ends with its exit line
    unknown,  // /dev/full and the like: nothing to read back
    kept,     // a file that was there before, left as it was (it holds kept_text)
    played,   // whole where the run played (status 0), absent where it could not start (2)
};

const std::string kept_text = "a file of the user's\n";

void keep(const std::string &path)
{
    write_file(path, std::vector<uint8_t>(kept_text.begin(), kept_text.end()));
}

testing::AssertionResult check_kept(const std::string &path)
{
    if (!fs::exists(path) || read_file(path) != kept_text) {
        return testing::AssertionFailure() << path << " was changed";
    }
    return testing::AssertionSuccess();
}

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
    if (record == Record::played) {
        record = status == 0 ? Record::whole : Record::absent;
    }
    if (record == Record::kept) {
        return check_kept(path);
    }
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

testing::AssertionResult check_capture(const std::string &path, Record record, int status)
{
    if (record == Record::played) {
        record = status == 0 ? Record::whole : Record::absent;
    }
    if (record == Record::kept) {
        return check_kept(path);
    }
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

    Outcome outcome = run_bliptune({run.argument.empty() ? run.input : run.argument}, run.settings);
    ASSERT_TRUE(outcome.exited) << outcome.describe();
    EXPECT_TRUE(fault.statuses.count(outcome.status)) << outcome.describe();
    EXPECT_NE(outcome.err.find(fault.message), std::string::npos) << outcome.err;
    EXPECT_EQ(read_bytes(run.input), input) << "the input file was changed";
    EXPECT_TRUE(check_trace(run.trace, fault.trace, outcome.status));
    EXPECT_TRUE(check_capture(run.capture, fault.capture, outcome.status));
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
    // What descriptor 0, 1 or 2 holds is never written by the machine, by whatever name.
    {"TraceIsTheFileOfStandardOutput",
     [](Case &run) {
         run.settings.stdout_to = Stdout::file;
         run.settings.stdout_file = run.dir.file("log");
         trace_to(run, run.settings.stdout_file);
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "standard output"},
    {"CaptureIsStandardOutputThroughProc",
     [](Case &run) {
         run.settings.stdout_to = Stdout::file;
         run.settings.stdout_file = run.dir.file("log");
         capture_to(run, "/proc/self/fd/1");
         run.capture = run.dir.file("capture.wav");
     },
     {2},
     "standard output"},
    // Refused before anything waits or is made: a wait for a reader would be for good, and a
    // WAV file's header is written again at its start.
    {"TraceIntoAFifoThatNobodyReads",
     [](Case &run) {
         ASSERT_EQ(mkfifo(run.dir.file("fifo").c_str(), 0600), 0);
         trace_to(run, run.dir.file("fifo"));
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "nobody reads"},
    {"CaptureIntoAFifo",
     [](Case &run) {
         ASSERT_EQ(mkfifo(run.dir.file("fifo").c_str(), 0600), 0);
         capture_to(run, run.dir.file("fifo"));
         run.capture = run.dir.file("capture.wav");
     },
     {2},
     "pipe"},
    // Every setting is checked before any file is made or emptied.
    {"UnusableCaptureLeavesTheTraceAsItWas",
     [](Case &run) {
         keep(run.trace);
         trace_to(run, run.trace);
         capture_to(run, run.dir.file("no/such/dir/capture.wav"));
         run.capture = run.dir.file("capture.wav");
     },
     {2},
     "BLIPTUNE_CAPTURE",
     Record::kept},
    {"UnusableTraceLeavesTheCaptureAsItWas",
     [](Case &run) {
         keep(run.capture);
         capture_to(run, run.capture);
         trace_to(run, run.dir.path().string());
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "BLIPTUNE_TRACE",
     Record::absent,
     Record::kept},
    // Nothing is emptied or replaced until every output is open and judged and the capture's
    // header is whole: a capture refused late leaves the earlier files as they were.
    {"FullCaptureDeviceLeavesTheTraceAsItWas",
     [](Case &run) {
         keep(run.trace);
         trace_to(run, run.trace);
         capture_to(run, "/dev/full");
         run.capture = run.dir.file("capture.wav");
     },
     {2},
     "BLIPTUNE_CAPTURE=/dev/full is not usable: No space left on device",
     Record::kept},
    {"NoFileSizeLeavesEarlierFilesAsTheyWere",
     [](Case &run) {
         keep(run.trace);
         keep(run.capture);
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.limits = {"--fsize=0"};
     },
     {2},
     "is not usable: File too large",
     Record::kept,
     Record::kept},
    {"FileSizeBelowAHeaderLeavesEarlierFilesAsTheyWere",
     [](Case &run) {
         keep(run.trace);
         keep(run.capture);
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.limits = {"--fsize=20"};
     },
     {2},
     "is not usable: File too large",
     Record::kept,
     Record::kept},
    // The terminal that /dev/tty stands for is standard output's.
    {"TraceIsTheControllingTerminal",
     [](Case &run) {
         run.settings.stdout_to = Stdout::terminal;
         // As a shell's terminal is: the session's own.
         run.settings.wrapper = {"sh", "-c", "exec setsid -c \"$0\" \"$@\" <&1"};
         trace_to(run, "/dev/tty");
         run.trace = run.dir.file("trace.txt");
     },
     {2},
     "BLIPTUNE_TRACE=/dev/tty is not usable: it is the file of standard"},
    {"SdlDiskFileIsTheInput",
     [](Case &run) {
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"SDL_AUDIODRIVER", "disk"},
                                     {"SDL_DISKAUDIOFILE", run.input}};
     },
     {2},
     "SDL_DISKAUDIOFILE"},
    // SDL takes its drivers' names in any case, and a list of them to try in turn.
    {"SdlDiskFileIsTheInputDriverInCapitals",
     [](Case &run) {
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"SDL_AUDIODRIVER", "DISK"},
                                     {"SDL_DISKAUDIOFILE", run.input}};
     },
     {2},
     "SDL_DISKAUDIOFILE"},
    {"SdlDiskFileIsTheInputDriverInAList",
     [](Case &run) {
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"SDL_AUDIODRIVER", "nosuch,Disk"},
                                     {"SDL_DISKAUDIOFILE", run.input}};
     },
     {2},
     "SDL_DISKAUDIOFILE"},
    {"SdlDiskFileIsTheCapture",
     [](Case &run) {
         capture_to(run, run.capture);
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"BLIPTUNE_CAPTURE", run.capture},
                                     {"SDL_AUDIODRIVER", "disk"},
                                     {"SDL_DISKAUDIOFILE", run.capture}};
     },
     {2},
     "name one file"},
    // The sound libraries' threads (SDL's, ALSA's, a sound server client's) under the smallest
    // stack a shell allows, with a sound card asked for.
    {"SmallStack",
     [](Case &run) {
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.environment = {{"BLIPTUNE_SPEED", "1"},
                                     {"BLIPTUNE_TRACE", run.trace},
                                     {"BLIPTUNE_CAPTURE", run.capture}};
         run.settings.limits = {"--stack=32768"};
     },
     {0},
     "",
     Record::whole,
     Record::whole},
    // Played while the run writes into it, the input would be destroyed: refused before the
    // first byte, whatever name reaches it.
    {"StandardOutputAppendsToTheInput",
     [](Case &run) {
         run.settings.stdout_to = Stdout::file;
         run.settings.stdout_file = run.input;
         run.settings.stdout_append = true;
     },
     {2},
     "it is the file of standard output"},
    {"SmallAddressSpace",
     [](Case &run) {
         trace_to(run, run.trace);
         capture_to(run, run.capture);
         run.settings.limits = {"--as=26000000"};
     },
     {0, 2},
     "",
     Record::played,
     Record::played,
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

// Whichever descriptor holds one of the machine's outputs, named as the file to play (where
// nothing that the test's runner left open is): never played, never written into.
TEST(NothingLost, AnOutputByDescriptorIsNeverPlayed)
{
    TempDir dir;
    std::string trace_path = dir.file("trace.txt");
    std::string capture_path = dir.file("capture.wav");
    bool refused = false;
    for (int fd = 3; fd <= 9; fd++) {
        SCOPED_TRACE("/dev/fd/" + std::to_string(fd));
        Settings settings;
        settings.environment = {{"BLIPTUNE_SPEED", "max"},
                                {"BLIPTUNE_AUDIO", "none"},
                                {"BLIPTUNE_TRACE", trace_path},
                                {"BLIPTUNE_CAPTURE", capture_path}};
        settings.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-"};
        Outcome run = run_bliptune({"/dev/fd/" + std::to_string(fd)}, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.out.find("Playing"), std::string::npos) << run.out;
        if (run.status == 2) {
            EXPECT_NE(run.err.find("it is the file of one of the emulated PC's outputs"),
                      std::string::npos)
                << run.err;
            refused = true;
        } else {
            EXPECT_EQ(run.status, 255) << run.describe();
        }
        EXPECT_EQ(wav_problem(read_bytes(capture_path), true), "");
    }
    EXPECT_TRUE(refused) << "no descriptor held an output";
}

// A name that another process keeps swapping between a link to the input and a file of its
// own, while the run opens what is there: whatever the open meets, the input is never written.
TEST(NothingLost, ALinkSwappedAtAnOutputsNameNeverReachesTheInput)
{
    TempDir dir;
    std::string input = dir.file("sample.wav");
    std::vector<uint8_t> bytes = wave_of(400);
    write_file(input, bytes);
    std::string name = dir.file("out");
    for (const char *variable : {"BLIPTUNE_TRACE", "BLIPTUNE_CAPTURE"}) {
        SCOPED_TRACE(variable);
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            std::string link = dir.file("out.link");
            std::string other = dir.file("out.other");
            while (!done.load()) {
                fs::remove(link);
                fs::create_symlink(input, link);
                fs::rename(link, name);
                write_file(other, std::vector<uint8_t>{'x'});
                fs::rename(other, name);
            }
        });
        int met_the_link = 0;
        for (int round = 0; round < 40; round++) {
            Settings settings;
            settings.environment = {
                {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}, {variable, name}};
            settings.stdout_to = Stdout::null;
            Outcome run = run_bliptune({input}, settings);
            met_the_link += run.err.find("it is the file to be played") != std::string::npos;
            // Not ASSERT: the swapping thread is joined whatever happens.
            if (!run.exited || read_bytes(input) != bytes) {
                ADD_FAILURE() << "round " << round << ": the input was changed, or "
                              << run.describe();
                break;
            }
        }
        done = true;
        swapper.join();
        EXPECT_GT(met_the_link, 0) << "the race was never met";
    }
}

// Standard error a pipe that is full and never read while the run goes on: the process's own
// line waits for room, wherever it is said (with every signal held too), and a break still
// ends the run at once.
TEST(NothingLost, AFullStandardErrorNeverHoldsABreak)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    write_file(wave, wave_of(20000));
    struct Moment {
        const char *name;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    const Moment moments[] = {
        {"a refusal, while the outputs are made", {{"BLIPTUNE_CAPTURE", "/dev/full"}}},
        {"the silent speaker's note, as playback begins",
         {{"BLIPTUNE_AUDIO", "auto"}, {"SDL_AUDIODRIVER", "no-such-driver"}}},
        {"a trace that fails, inside an interrupt", {{"BLIPTUNE_TRACE", "/dev/full"}}},
    };
    for (const Moment &moment : moments) {
        SCOPED_TRACE(moment.name);
        Settings settings;
        settings.environment = {{"BLIPTUNE_SPEED", "1"}, {"BLIPTUNE_AUDIO", "none"}};
        settings.environment.insert(settings.environment.end(), moment.environment.begin(),
                                    moment.environment.end());
        settings.stderr_full = true;
        settings.stdout_to = Stdout::null;
        settings.signal = SIGTERM;
        settings.signal_after = std::chrono::milliseconds(400);
        settings.timeout = std::chrono::seconds(10);
        Outcome run = run_bliptune({wave}, settings);
        ASSERT_FALSE(run.timed_out) << run.describe();
        // Ended by the break, or by the refusal that gave way to it.
        EXPECT_TRUE((run.signaled && run.signal == SIGTERM) || (run.exited && run.status == 2))
            << run.describe();
        EXPECT_LT(run.wall, std::chrono::seconds(5)) << run.describe();
    }
}

// A trace into a pipe that its reader empties slowly, cut by a break: the reader gets whole
// lines, and the last of them says how the run ended.
TEST(NothingLost, ATraceIntoASlowPipeEndsWithAWholeExitLine)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    write_file(wave, wave_of(20000));
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string got;
    std::thread reading([&] {
        // 4 KB every 50 ms, far slower than the trace at max speed: its writes wait for room.
        for (;;) {
            pollfd ready{reader, POLLIN, 0};
            poll(&ready, 1, 1000);
            char some[4096];
            ssize_t n = read(reader, some, sizeof some);
            if (n == 0) {
                break;
            }
            if (n > 0) {
                got.append(some, static_cast<size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        close(reader);
    });
    Settings settings;
    settings.environment = {
        {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_TRACE", fifo}};
    settings.stdout_to = Stdout::null;
    settings.signal = SIGTERM;
    settings.signal_after = std::chrono::milliseconds(700);
    settings.timeout = std::chrono::seconds(20);
    Outcome run = run_bliptune({wave}, settings);
    reading.join();
    ASSERT_TRUE(run.signaled) << run.describe();
    Trace trace;
    ASSERT_EQ(parse_trace(got, trace, true), "")
        << got.substr(got.size() - std::min<size_t>(got.size(), 300));
    EXPECT_EQ(trace.exit.status, "signal:15");
}

// Under a limit of one process for its user, no thread of the machine's can be made: that is
// said as what it is, not as a lack of memory, before anything is made.
TEST(NothingLost, AThreadThatCannotBeMadeIsSaidAsSuch)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    write_file(wave, wave_of(400));
    Settings settings;
    if (geteuid() == 0) {
        // The limit does not hold for root: the run is nobody's, in directories it can reach
        // (up to the system's shared one, whose sticky bit ends the walk), with a copy of the
        // player that it can run wherever the build is.
        for (fs::path at = dir.path(); at != at.root_path(); at = at.parent_path()) {
            struct stat status;
            if (stat(at.c_str(), &status) != 0 || status.st_uid != 0 ||
                (status.st_mode & S_ISVTX) != 0) {
                break;
            }
            chmod(at.c_str(), (status.st_mode & 07777) | 0711);
        }
        chmod(dir.path().c_str(), 0777);
        chmod(wave.c_str(), 0644);
        std::string copy = dir.file("bliptune");
        settings.wrapper = {"sh", "-c",
                            "cp \"$0\" '" + copy + "' && chmod 755 '" + copy +
                                "' && exec setpriv --reuid=65534 --regid=65534 --clear-groups "
                                "prlimit --nproc=1 -- '" +
                                copy + "' \"$@\""};
    } else {
        settings.limits = {"--nproc=1"};
    }
    struct Case {
        const char *audio;
        const char *said;
    };
    for (const Case &c : {Case{"none", "no thread can be made for the rendering"},
                          Case{"auto", "no thread can be made for the sound device"}}) {
        SCOPED_TRACE(c.audio);
        std::string capture = dir.file(std::string("capture-") + c.audio + ".wav");
        settings.environment = {
            {"BLIPTUNE_SPEED", "1"}, {"BLIPTUNE_AUDIO", c.audio}, {"BLIPTUNE_CAPTURE", capture}};
        Outcome run = run_bliptune({wave}, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("memory"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(capture)) << "a run that never started left a capture";
    }
}

// A setting that names the missing file to be played does not make it: the player says it
// cannot open the file, as of any missing file, and the trace says how the run ended.
TEST(NothingLost, AMissingInputIsNotMadeByASetting)
{
    TempDir dir;
    std::string missing = dir.file("missing.wav");
    std::string trace_path = dir.file("trace.txt");
    for (const char *variable : {"BLIPTUNE_CAPTURE", "BLIPTUNE_TRACE"}) {
        SCOPED_TRACE(variable);
        Settings settings;
        settings.environment = {
            {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}, {variable, missing}};
        if (std::string(variable) == "BLIPTUNE_CAPTURE") {
            settings.environment.push_back({"BLIPTUNE_TRACE", trace_path});
        }
        Outcome run = run_bliptune({missing}, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(run.out, "Error: Can't open " + missing + "\n");
        EXPECT_FALSE(fs::exists(missing));
    }
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_EQ(trace.exit.status, "255");
}

// A trace into a fifo: a reader that goes away is a failed write (said, status 2, playback goes
// on to its end); one that reads nothing holds the trace's writes, never a break.
TEST(NothingLost, ATraceFifoNeverHoldsTheMachine)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    std::vector<uint8_t> bytes = wave_of(20000);
    write_file(wave, bytes);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "a reader that quits" : "a reader that reads nothing");
        // Opened before the player, so that the fifo has its reader when the player looks.
        int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        std::thread reading;
        if (reads) {
            reading = std::thread([reader] {
                char some[4096];
                for (size_t got = 0; got < sizeof some;) {
                    pollfd ready{reader, POLLIN, 0};
                    poll(&ready, 1, 1000);
                    ssize_t n = read(reader, some, sizeof some - got);
                    if (n == 0) {
                        break;
                    }
                    got += n > 0 ? static_cast<size_t>(n) : 0;
                }
                close(reader);
            });
        }
        Settings settings;
        settings.environment = {
            {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_TRACE", fifo}};
        settings.timeout = std::chrono::seconds(20);
        if (!reads) {
            settings.signal = SIGINT;
            settings.signal_after = std::chrono::milliseconds(500);
        }
        Outcome run = run_bliptune({wave}, settings);
        if (reading.joinable()) {
            reading.join();
        } else {
            close(reader);
        }
        ASSERT_FALSE(run.timed_out) << run.describe();
        if (reads) {
            ASSERT_TRUE(run.exited) << run.describe();
            EXPECT_EQ(run.status, 2);
            EXPECT_NE(run.err.find("Broken pipe"), std::string::npos) << run.err;
            // The counter reached the file's end.
            EXPECT_NE(run.out.find(std::to_string(bytes.size() - 1) + "\r"), std::string::npos);
        } else {
            ASSERT_TRUE(run.signaled) << run.describe();
            EXPECT_EQ(run.signal, SIGINT);
        }
    }
}

// The end waits for the sound however long its rendering takes: a long file at a low rate,
// played at max, is captured whole, with status 0.
TEST(NothingLost, ALongCaptureAtMaxIsWhole)
{
    TempDir dir;
    std::string wave = dir.file("long.wav");
    std::vector<uint8_t> bytes = wave_of(65535 - 44);
    const uint32_t rate = 40;
    for (size_t i = 0; i < 4; i++) {
        bytes[rate_offset + i] = static_cast<uint8_t>(rate >> (8 * i));
    }
    write_file(wave, bytes);
    std::string capture_path = dir.file("capture.wav");
    Settings settings;
    settings.environment = {
        {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_CAPTURE", capture_path}};
    settings.stdout_to = Stdout::null;
    settings.timeout = std::chrono::seconds(300);
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<uint8_t> capture = read_bytes(capture_path);
    EXPECT_EQ(wav_problem(capture, true), "");
    // 48 kHz, 16 bits: every sample of the file, but the last one's pulse.
    double seconds = static_cast<double>(capture.size() - 44) / 2 / 48000;
    EXPECT_NEAR(seconds, static_cast<double>(bytes.size() - 44 - 1) / rate, 1.0 / rate);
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
