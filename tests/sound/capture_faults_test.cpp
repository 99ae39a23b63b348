// The built bliptune when the capture cannot be written or memory runs out, judged as a user
// would: the capture is a WAV file that libsndfile reads and whose header agrees with its
// length, the message, the exit status, and that playback went on to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "sound_support.h"
#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/trace.h"

using namespace sound_test;
using test_support::Outcome;
using test_support::run_bliptune;
using test_support::TempDir;

namespace
{

constexpr int tone_rate = 8000;
constexpr double tone_seconds = 1.0;
constexpr size_t tone_samples = static_cast<size_t>(tone_rate * tone_seconds);

// The last position the player showed, a byte offset in the file.
unsigned long last_position(const std::string &out)
{
    size_t end = out.find_last_of("0123456789");
    if (end == std::string::npos) {
        return 0;
    }
    size_t start = out.find_last_not_of("0123456789", end);
    return std::stoul(out.substr(start + 1, end - start));
}

size_t capture_bytes(const std::string &path)
{
    std::error_code error;
    uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<size_t>(size);
}

// A file system of `bytes` for this test process and the players it starts, on `where`: a
// tmpfs in a mount namespace of our own. It is unmounted when it goes, before the directory it
// is mounted on, which could not be removed under it. Not mounted where that is not allowed
// (not root, or in a container that forbids it).
class SmallDisk
{
  public:
    SmallDisk(const std::string &where, size_t bytes) : where_(where)
    {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return;
        }
        std::filesystem::create_directory(where);
        std::string size = "size=" + std::to_string(bytes);
        mounted_ = mount("bliptune-test", where.c_str(), "tmpfs", 0, size.c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) {
            umount2(where_.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    bool mounted() const { return mounted_; }

  private:
    std::string where_;
    bool mounted_ = false;
};

struct WriteFault {
    const char *name;
    const char *reason;  // strerror's words, in the message
    bool traced;         // the trace can be kept beside it, to count the samples played
    // Sets the fault up for a capture in `dir`, with a disk of its own in `disk` where it needs
    // one, kept until the test ends; returns the capture's path, or "" to skip.
    std::function<std::string(const TempDir &dir, test_support::Settings &run,
                              std::unique_ptr<SmallDisk> &disk)>
        set_up;
};

void PrintTo(const WriteFault &fault, std::ostream *out)
{
    *out << fault.name;
}

std::vector<WriteFault> write_faults()
{
    return {
        // The emulated PC ignores SIGXFSZ: the write fails with EFBIG instead.
        {"FileSizeLimit", "File too large", false,
         [](const TempDir &dir, test_support::Settings &run, std::unique_ptr<SmallDisk> &) {
             run.limits = {"--fsize=50001"};
             return dir.file("capture.wav");
         }},
        {"FullDisk", "No space left on device", true,
         [](const TempDir &dir, test_support::Settings &,
            std::unique_ptr<SmallDisk> &disk) -> std::string {
             disk = std::make_unique<SmallDisk>(dir.file("disk"), 64 * 1024);
             return disk->mounted() ? dir.file("disk") + "/capture.wav" : "";
         }},
    };
}

class CaptureWriteFails : public testing::TestWithParam<WriteFault>
{
};

TEST_P(CaptureWriteFails, IsSaidPlaybackEndsAndTheRunFails)
{
    TempDir dir;
    std::string wav = dir.file("tone.wav");
    test_support::write_wave(wav, tone_rate, tone_with_noise(tone_rate, tone_seconds));
    // In real time, so that the player shows nearly every position it reaches.
    test_support::Settings run = sound_run({{"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_SPEED", "1"}});
    run.stdout_to = test_support::Stdout::pipe;
    std::unique_ptr<SmallDisk> disk;  // after dir: unmounted before dir is removed
    std::string capture = GetParam().set_up(dir, run, disk);
    if (capture.empty()) {
        GTEST_SKIP() << "no private file system can be mounted here";
    }
    run.environment.emplace_back("BLIPTUNE_CAPTURE", capture);
    std::string trace = dir.file("trace.txt");
    if (GetParam().traced) {
        run.environment.emplace_back("BLIPTUNE_TRACE", trace);
    }
    Outcome outcome = run_bliptune({wav}, run);

    EXPECT_TRUE(outcome.exited) << outcome.describe();
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find(capture), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(GetParam().reason), std::string::npos) << outcome.err;
    // Playback went on to its end.
    EXPECT_GT(last_position(outcome.out), 0.9 * (44 + tone_samples)) << outcome.describe();
    if (GetParam().traced) {
        test_support::Trace parsed;
        ASSERT_EQ(test_support::parse_trace(test_support::read_file(trace), parsed), "");
        std::vector<test_support::Event> writes = test_support::port_writes(parsed);
        EXPECT_EQ(
            std::count_if(writes.begin(), writes.end(),
                          [](const test_support::Event &write) { return write.port == 0x42; }),
            static_cast<long>(tone_samples));
    }
    EXPECT_EQ(capture_problem(capture), "");
    size_t full = 44 + 2 * 48000 * tone_seconds;
    EXPECT_GT(capture_bytes(capture), full / 4);
    EXPECT_LT(capture_bytes(capture), full * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Faults, CaptureWriteFails, testing::ValuesIn(write_faults()),
                         [](const auto &info) { return std::string(info.param.name); });

// A disk that is full before the start: the capture cannot take its header and is refused, and
// what was at its name (an earlier capture, or nothing) is as it was, with nothing beside it.
TEST(CaptureOnAFullDisk, IsRefusedAndLeavesTheNameAsItWas)
{
    TempDir dir;
    std::string wav = dir.file("tone.wav");
    test_support::write_wave(wav, tone_rate, tone_with_noise(tone_rate, 0.1));
    SmallDisk disk(dir.file("disk"), 64 * 1024);
    if (!disk.mounted()) {
        GTEST_SKIP() << "no private file system can be mounted here";
    }
    const std::vector<uint8_t> earlier = {'e', 'a', 'r', 'l', 'i', 'e', 'r'};
    test_support::write_file(dir.file("disk") + "/earlier.wav", earlier);
    {
        std::FILE *filler = std::fopen((dir.file("disk") + "/filler").c_str(), "wb");
        ASSERT_NE(filler, nullptr);
        std::vector<char> block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }
    for (const char *name : {"earlier.wav", "new.wav"}) {
        SCOPED_TRACE(name);
        std::string capture = dir.file("disk") + "/" + name;
        test_support::Settings run = sound_run(
            {{"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_SPEED", "max"}, {"BLIPTUNE_CAPTURE", capture}});
        Outcome outcome = run_bliptune({wav}, run);
        EXPECT_TRUE(outcome.exited) << outcome.describe();
        EXPECT_EQ(outcome.status, 2) << outcome.err;
        EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
        std::vector<std::string> left;
        for (const auto &entry : std::filesystem::directory_iterator(dir.file("disk"))) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"earlier.wav", "filler"}));
        EXPECT_EQ(test_support::read_bytes(dir.file("disk") + "/earlier.wav"), earlier);
    }
}

// Killed outright as soon as the capture exists, or as soon as a file that was there before
// shows a change: a WAV file with a whole header all the same.
TEST(CaptureKilled, AsSoonAsItExistsIsAValidWavFile)
{
    TempDir dir;
    std::string wav = dir.file("tone.wav");
    test_support::write_wave(wav, tone_rate, tone_with_noise(tone_rate, 0.5));
    std::string capture = dir.file("capture.wav");
    const std::vector<uint8_t> before(100000, 0xab);
    for (bool existed : {false, true}) {
        for (const char *speed : {"1", "max"}) {
            if (existed) {
                test_support::write_file(capture, before);
            }
            test_support::Settings run = sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                    {"BLIPTUNE_AUDIO", "none"},
                                                    {"BLIPTUNE_SPEED", speed}});
            run.signal = SIGKILL;
            run.signal_when = [&](pid_t) {
                return existed ? test_support::read_bytes(capture) != before
                               : std::filesystem::exists(capture);
            };
            Outcome outcome = run_bliptune({wav}, run);
            EXPECT_TRUE(outcome.signaled) << outcome.describe();
            EXPECT_EQ(capture_problem(capture, true), "")
                << "BLIPTUNE_SPEED=" << speed << (existed ? ", over a file" : "");
            std::filesystem::remove(capture);
        }
    }
}

// Address space too small somewhere between the player's start and its end: at every limit the
// run either plays its whole capture or says why not and ends with 2, never by a signal, and
// the capture, where it was made, is valid.
TEST(OutOfMemory, IsSaidNeverAnAbort)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
#endif
    TempDir dir;
    std::string wav = dir.file("tone.wav");
    test_support::write_wave(wav, tone_rate, tone_with_noise(tone_rate, 0.2));
    std::string capture = dir.file("capture.wav");
    const double whole = 44 + 2 * 48000 * 0.2;  // the capture of a whole run
    int played = 0, refused = 0;
    // From below what the libraries need to load to above what a whole run needs, in steps
    // smaller than any allocation of the speaker's.
    for (int kib = 16000; kib <= 40000; kib += 250) {
        std::filesystem::remove(capture);
        test_support::Settings run = sound_run(
            {{"BLIPTUNE_CAPTURE", capture}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_SPEED", "max"}});
        run.limits = {"--as=" + std::to_string(kib * 1024)};
        Outcome outcome = run_bliptune({wav}, run);
        std::string limit = "at " + std::to_string(kib) + " KiB: ";
        ASSERT_TRUE(outcome.exited) << limit << outcome.describe();
        // The dynamic loader's, or a library's initialisation, before any code of ours.
        bool loading = outcome.status == 127 &&
                       (outcome.err.find("loading shared libraries") != std::string::npos ||
                        outcome.err.find("Fatal glibc error") != std::string::npos);
        if (loading) {
            continue;
        }
        if (outcome.status == 0) {
            played++;
            EXPECT_EQ(outcome.err, "") << limit;
            EXPECT_EQ(capture_problem(capture), "") << limit;
            EXPECT_GT(capture_bytes(capture), 0.95 * whole) << limit;
            continue;
        }
        refused++;
        EXPECT_EQ(outcome.status, 2) << limit << outcome.err;
        EXPECT_EQ(outcome.err.rfind("bliptune: ", 0), 0u) << limit << outcome.err;
        if (std::filesystem::exists(capture)) {
            EXPECT_EQ(capture_problem(capture), "") << limit;
        }
    }
    EXPECT_GT(played, 0);
    EXPECT_GT(refused, 0);
    RecordProperty("refused_limits", std::to_string(refused));
}

}  // namespace
