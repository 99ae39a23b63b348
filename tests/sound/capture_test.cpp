// The built bliptune with BLIPTUNE_CAPTURE: what it writes against the independent reference,
// its determinism, its ends, its settings, and what reaches the sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "live_sound.h"
#include "renderer.h"
#include "sound_support.h"
#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/trace.h"

using namespace sound_test;
using test_support::Outcome;
using test_support::read_bytes;
using test_support::run_bliptune;
using test_support::TempDir;

namespace
{

// Runs the player at full speed with capture and trace; returns the capture and the reference
// worked out from the trace.
struct Played {
    Outcome outcome;
    std::string trace_problem;  // what is wrong with the trace, or ""
    Capture capture;
    SpeakerSignal signal;
    std::vector<double> reference;
};

Played play(const TempDir &dir, const std::string &wav, const std::string &speed = "max")
{
    Played played;
    std::string capture = dir.file("capture-" + speed + ".wav");
    std::string trace = dir.file("trace-" + speed + ".txt");
    played.outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                    {"BLIPTUNE_AUDIO", "none"},
                                                    {"BLIPTUNE_SPEED", speed},
                                                    {"BLIPTUNE_TRACE", trace}}));
    played.capture = read_capture(capture);
    test_support::Trace parsed;
    played.trace_problem = test_support::parse_trace(test_support::read_file(trace), parsed);
    played.signal = speaker_signal(test_support::port_writes(parsed));
    played.reference = reference_sound(played.signal, played.capture.samples.size());
    return played;
}

// The number of samples libsoxr gives for a stretch of n PIT clocks.
size_t samples_for(uint64_t clocks)
{
    return static_cast<size_t>((clocks * 48000 + 1193180 / 2) / 1193180);
}

struct FileCase {
    const char *name;
    int rate;
    std::vector<uint8_t> samples;
};

std::vector<uint8_t> repeated(size_t count, uint8_t first, uint8_t last)
{
    std::vector<uint8_t> samples(count);
    for (size_t i = 0; i < count; i++) {
        samples[i] = static_cast<uint8_t>(first + i * 7 % (last - first + 1));
    }
    return samples;
}

std::vector<FileCase> file_cases()
{
    return {
        {"Sine8000", 8000, tone_with_noise(8000, 0.5)},
        {"Sine18900", 18900, tone_with_noise(18900, 0.5)},
        {"Silence", 8000, std::vector<uint8_t>(4000, 0x80)},
        // Count 0 stands for 65,536: low for the whole sample period.
        {"BottomCount", 8000, repeated(4000, 0, 3)},
        // Count 63 holds OUT low for 64 clocks, one more than the period at 18.9 kHz.
        {"TopCountAt18900", 18900, repeated(9450, 252, 255)},
        {"OneSample", 8000, {0x80}},
    };
}

void PrintTo(const FileCase &file, std::ostream *out)
{
    *out << file.name;
}

class CaptureAgainstReference : public testing::TestWithParam<FileCase>
{
};

TEST_P(CaptureAgainstReference, MatchesWithinTheFidelityFigure)
{
    const FileCase &file = GetParam();
    TempDir dir;
    std::string wav = dir.file("in.wav");
    write_u8_wav(wav, file.rate, file.samples);
    Played played = play(dir, wav);

    ASSERT_TRUE(played.outcome.exited && played.outcome.status == 0) << played.outcome.err;
    ASSERT_EQ(played.trace_problem, "");
    ASSERT_TRUE(played.capture.valid);
    EXPECT_EQ(played.capture.samples.size(), samples_for(played.signal.end - played.signal.start));
    bool heard = std::any_of(played.signal.level.begin(), played.signal.level.end(),
                             [](uint8_t level) { return level != 0; });
    if (!heard) {
        // The speaker input never went high: nothing but exact zeros.
        for (size_t i = 0; i < played.capture.samples.size(); i++) {
            ASSERT_EQ(played.capture.samples[i], 0) << "at sample " << i;
        }
        return;
    }
    std::vector<double> capture = to_double(played.capture.samples);
    // Where a band holds too little signal for a ratio to mean much (the carrier of a steady
    // file lies above the file's own band), the error must still stay within half a step of
    // the 16-bit output.
    for (double high_hz : {20000.0, file.rate / 2.0}) {
        Fidelity measured = fidelity(capture, played.reference, 200.0, high_hz);
        RecordProperty("fidelity_db_200_" + std::to_string(static_cast<int>(high_hz)),
                       std::to_string(measured.db()));
        EXPECT_TRUE(measured.db() >= 80.0 || measured.error_rms <= 0.5)
            << "200 Hz to " << high_hz << " Hz: " << measured.db() << " dB, error "
            << measured.error_rms << " of signal " << measured.signal_rms;
        if (measured.signal_rms > 100.0) {
            EXPECT_NEAR(measured.gain, emulated::sound::high_level_gain * 32767.0, 0.5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, CaptureAgainstReference, testing::ValuesIn(file_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace
{

std::string make_tone(const TempDir &dir, int rate, double seconds)
{
    std::string wav = dir.file("tone.wav");
    write_u8_wav(wav, rate, tone_with_noise(rate, seconds));
    return wav;
}

TEST(Capture, IsTheSameBytesAtEverySpeed)
{
    TempDir dir;
    std::string wav = make_tone(dir, 11025, 0.3);
    std::vector<uint8_t> first;
    for (const char *speed : {"max", "1", "3", "max"}) {
        std::string capture = dir.file(std::string("capture-") + speed + ".wav");
        Outcome outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                         {"BLIPTUNE_AUDIO", "none"},
                                                         {"BLIPTUNE_SPEED", speed}}));
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
        std::vector<uint8_t> bytes = read_bytes(capture);
        if (first.empty()) {
            first = bytes;
            ASSERT_GT(first.size(), 44u + 0.29 * 48000 * 2);
        } else {
            EXPECT_EQ(bytes, first) << "BLIPTUNE_SPEED=" << speed;
        }
    }
}

// A break during playback (the player restores the machine, then ends by the signal), or a
// kill that nothing can catch: the capture is a valid WAV file up to about that moment.
class CaptureEndedBy : public testing::TestWithParam<int>
{
};

TEST_P(CaptureEndedBy, IsAValidWavFile)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 4.0);
    std::string capture = dir.file("capture.wav");
    test_support::Settings run = sound_run(
        {{"BLIPTUNE_CAPTURE", capture}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_SPEED", "1"}});
    run.signal = GetParam();
    run.signal_after = std::chrono::milliseconds(700);
    Outcome outcome = run_bliptune({wav}, run);
    ASSERT_TRUE(outcome.signaled) << outcome.err;
    EXPECT_EQ(outcome.signal, GetParam());
    Capture read = read_capture(capture);
    ASSERT_TRUE(read.valid);
    size_t file_size = read_bytes(capture).size();
    if (GetParam() == SIGKILL) {
        // Killed between a block's samples and the header that counts them, the file holds
        // one block more than its header says.
        EXPECT_GE(file_size, 44 + 2 * read.samples.size());
    } else {
        EXPECT_EQ(file_size, 44 + 2 * read.samples.size());
    }
    EXPECT_GT(read.samples.size(), 48000u / 4);
    EXPECT_LT(read.samples.size(), 48000u * 3);
}

INSTANTIATE_TEST_SUITE_P(Signals, CaptureEndedBy, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

struct BadSetting {
    const char *name;
    const char *variable;
    const char *value;
};

void PrintTo(const BadSetting &setting, std::ostream *out)
{
    *out << setting.variable << "=" << setting.value;
}

class UnusableSetting : public testing::TestWithParam<BadSetting>
{
};

// Before the player's first step: exit status 2 and one line naming the variable.
TEST_P(UnusableSetting, EndsTheRunWithStatusTwo)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 0.1);
    Outcome outcome = run_bliptune(
        {wav}, sound_run({{GetParam().variable, GetParam().value}, {"BLIPTUNE_SPEED", "max"}}));
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(GetParam().variable), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Settings, UnusableSetting,
                         testing::Values(BadSetting{"CaptureInMissingDirectory", "BLIPTUNE_CAPTURE",
                                                    "/nonexistent-bliptune-dir/capture.wav"},
                                         BadSetting{"CaptureIsDirectory", "BLIPTUNE_CAPTURE",
                                                    "/tmp"},
                                         BadSetting{"EmptyCapturePath", "BLIPTUNE_CAPTURE", ""},
                                         BadSetting{"UnknownAudio", "BLIPTUNE_AUDIO", "loud"}),
                         [](const auto &info) { return std::string(info.param.name); });

// SDL's disk driver stands in for a sound card: what it is given is the capture, all of it and
// in order, with silence before the first sample. The rate trim that follows the device's clock
// resamples it, so it is found by correlation rather than sample for sample.
TEST(SoundCard, GetsWhatTheCaptureGets)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 0.4);
    std::string capture = dir.file("capture.wav");
    std::string device = dir.file("device.raw");
    Outcome outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                     {"BLIPTUNE_SPEED", "1"},
                                                     {"SDL_AUDIODRIVER", "disk"},
                                                     {"SDL_DISKAUDIOFILE", device}}));
    ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    Capture captured = read_capture(capture);
    ASSERT_TRUE(captured.valid);
    std::vector<uint8_t> raw = read_bytes(device);
    std::vector<int16_t> played(raw.size() / 2);
    std::memcpy(played.data(), raw.data(), played.size() * 2);

    live_sound::Match match = live_sound::match(captured.samples, played);
    ASSERT_TRUE(match.found);
    EXPECT_EQ(match.dropouts.size(), 0u);
    EXPECT_GT(match.matched_fraction, 0.99);
    EXPECT_LT(match.unheard_ms, 10.0);
    RecordProperty("device_silence_samples", std::to_string(match.start));
}

TEST(SoundCard, WithoutOneTheSpeakerIsSilentAndPlaybackGoesOn)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 0.2);
    Outcome outcome = run_bliptune(
        {wav}, sound_run({{"BLIPTUNE_SPEED", "1"}, {"SDL_AUDIODRIVER", "no-such-driver"}}));
    EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_NE(outcome.err.find("silent"), std::string::npos) << outcome.err;
}

}  // namespace
