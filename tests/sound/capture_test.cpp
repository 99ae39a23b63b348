// The built bliptune with BLIPTUNE_CAPTURE: what it writes against the independent reference,
// its determinism, its ends, its settings, and what reaches the sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "live_sound.h"
#include "sound/renderer.h"
#include "sound/speaker_model.h"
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

// The number of samples a capture holds for a stretch of n PIT clocks.
size_t samples_for(uint64_t clocks)
{
    constexpr uint64_t pit_hz = test_support::pit_input_hz;
    return static_cast<size_t>((clocks * 48000 + pit_hz / 2) / pit_hz);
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
        {"Sine11025", 11025, tone_with_noise(11025, 0.5)},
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
    test_support::write_wave(wav, file.rate, file.samples);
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
    // file lies above the file's own band), the error must still stay within what the 16-bit
    // output's rounding leaves there (0.19 of a step in 200 Hz to 20 kHz).
    for (double high_hz : {20000.0, file.rate / 2.0}) {
        Fidelity measured = fidelity(capture, played.reference, 200.0, high_hz);
        RecordProperty("fidelity_db_200_" + std::to_string(static_cast<int>(high_hz)),
                       std::to_string(measured.db()));
        bool whole_band = high_hz == 20000.0;
        EXPECT_TRUE(measured.db() >= (whole_band ? 91.0 : 80.0) ||
                    measured.error_rms <= (whole_band ? 0.25 : 0.5))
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
    test_support::write_wave(wav, rate, tone_with_noise(rate, seconds));
    return wav;
}

// Each model gives the same bytes at every speed, and BLIPTUNE_SPEAKER=exact is the default.
TEST(Capture, IsTheSameBytesAtEverySpeed)
{
    TempDir dir;
    std::string wav = make_tone(dir, 11025, 0.3);
    struct Run {
        const char *speed;
        const char *speaker;  // nullptr: unset
    };
    std::vector<uint8_t> first[2];
    for (Run run : {Run{"max", nullptr}, Run{"1", nullptr}, Run{"3", nullptr}, Run{"max", nullptr},
                    Run{"max", "exact"}, Run{"max", "pc"}, Run{"1", "pc"}, Run{"3", "pc"}}) {
        std::string capture = dir.file(std::string("capture-") + run.speed + ".wav");
        std::vector<std::pair<std::string, std::string>> environment = {
            {"BLIPTUNE_CAPTURE", capture},
            {"BLIPTUNE_AUDIO", "none"},
            {"BLIPTUNE_SPEED", run.speed}};
        if (run.speaker != nullptr) {
            environment.emplace_back("BLIPTUNE_SPEAKER", run.speaker);
        }
        Outcome outcome = run_bliptune({wav}, sound_run(environment));
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
        std::vector<uint8_t> bytes = read_bytes(capture);
        std::vector<uint8_t> &same = first[run.speaker != nullptr && *run.speaker == 'p'];
        if (same.empty()) {
            same = bytes;
            ASSERT_GT(same.size(), 44u + 0.29 * 48000 * 2);
        } else {
            EXPECT_EQ(bytes, same)
                << "BLIPTUNE_SPEED=" << run.speed
                << " BLIPTUNE_SPEAKER=" << (run.speaker != nullptr ? run.speaker : "(unset)");
        }
    }
    EXPECT_EQ(first[0].size(), first[1].size());
    EXPECT_NE(first[0], first[1]);
}

// The pc model's capture against the exact one of the same noise, at 18.9 kHz so that the PWM
// fills the whole band: the gain between them is the curve the README documents,
// pc_case_response().
TEST(SpeakerModel, PcCaptureHasTheDocumentedResponse)
{
    TempDir dir;
    std::string wav = dir.file("noise.wav");
    std::mt19937 random(5);
    std::vector<uint8_t> noise(3 * 18900);
    for (uint8_t &sample : noise) {
        sample = static_cast<uint8_t>(random());
    }
    test_support::write_wave(wav, 18900, noise);
    std::vector<double> captured[2];
    for (int pc = 0; pc < 2; pc++) {
        std::string capture = dir.file(pc ? "pc.wav" : "exact.wav");
        Outcome outcome =
            run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                           {"BLIPTUNE_AUDIO", "none"},
                                           {"BLIPTUNE_SPEED", "max"},
                                           {"BLIPTUNE_SPEAKER", pc ? "pc" : "exact"}}));
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
        Capture read = read_capture(capture);
        ASSERT_TRUE(read.valid);
        captured[pc] = to_double(read.samples);
    }
    ASSERT_EQ(captured[0].size(), captured[1].size());
    for (double hz : {60.0, 100.0, 120.0, 300.0, 1000.0, 3000.0, 4800.0, 5000.0, 10000.0}) {
        double expected = 20.0 * std::log10(emulated::sound::pc_case_response(hz, 48000.0));
        double measured = response_db(captured[0], captured[1], hz, 24000, 4800);
        RecordProperty("pc_response_db_" + std::to_string(static_cast<int>(hz)),
                       std::to_string(measured));
        EXPECT_NEAR(measured, expected, 0.2) << hz << " Hz";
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

// Before the player's first step: exit status 2 and one line naming the variable; a capture
// asked for beside the unusable setting is not made.
TEST_P(UnusableSetting, EndsTheRunWithStatusTwo)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 0.1);
    std::string capture = dir.file("capture.wav");
    std::vector<std::pair<std::string, std::string>> environment = {
        {GetParam().variable, GetParam().value}, {"BLIPTUNE_SPEED", "max"}};
    bool other_capture = std::string(GetParam().variable) != "BLIPTUNE_CAPTURE";
    if (other_capture) {
        environment.emplace_back("BLIPTUNE_CAPTURE", capture);
    }
    Outcome outcome = run_bliptune({wav}, sound_run(environment));
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find(GetParam().variable), std::string::npos) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    if (other_capture) {
        EXPECT_FALSE(std::filesystem::exists(capture));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, UnusableSetting,
    testing::Values(BadSetting{"CaptureInMissingDirectory", "BLIPTUNE_CAPTURE",
                               "/nonexistent-bliptune-dir/capture.wav"},
                    BadSetting{"CaptureIsDirectory", "BLIPTUNE_CAPTURE", "/tmp"},
                    // Takes no header: refused before playback.
                    BadSetting{"CaptureOnAFullDevice", "BLIPTUNE_CAPTURE", "/dev/full"},
                    BadSetting{"UnknownAudio", "BLIPTUNE_AUDIO", "loud"},
                    BadSetting{"UnknownSpeaker", "BLIPTUNE_SPEAKER", "loud"},
                    BadSetting{"SpeakerInCapitals", "BLIPTUNE_SPEAKER", "PC"}),
    [](const auto &info) { return std::string(info.param.name); });

// SDL's disk driver stands in for a sound card: what it is given is the capture, all of it and
// in order, with silence before the first sample, whichever speaker model is chosen. The card's
// samples are taken at the instants of the rate trim that follows the device's clock, so the
// capture is found in them by correlation rather than sample for sample. The driver takes its sound
// in real time, beside the rest of the suite: a run with a gap is tried again, twice at most (what
// the player hands over is the same every time; only its timing can differ).
class SoundCard : public testing::TestWithParam<const char *>
{
};

TEST_P(SoundCard, GetsWhatTheCaptureGets)
{
    TempDir dir;
    std::string wav = make_tone(dir, 8000, 0.4);
    std::string capture = dir.file("capture.wav");
    std::string device = dir.file("device.raw");
    constexpr double least_matched = 0.99;
    constexpr double most_unheard_ms = 10.0;
    live_sound::Match match;
    for (int attempt = 1; attempt <= 3; attempt++) {
        Outcome outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                         {"BLIPTUNE_SPEED", "1"},
                                                         {"BLIPTUNE_SPEAKER", GetParam()},
                                                         {"SDL_AUDIODRIVER", "disk"},
                                                         {"SDL_DISKAUDIOFILE", device}}));
        ASSERT_TRUE(outcome.exited && outcome.status == 0) << outcome.err;
        EXPECT_EQ(outcome.err, "");
        Capture captured = read_capture(capture);
        ASSERT_TRUE(captured.valid);
        std::vector<uint8_t> raw = read_bytes(device);
        std::vector<int16_t> played(raw.size() / 2);
        std::memcpy(played.data(), raw.data(), played.size() * 2);
        match = live_sound::match(captured.samples, played);
        ASSERT_TRUE(match.found);
        if (match.dropouts.empty() && match.matched_fraction > least_matched &&
            match.unheard_ms < most_unheard_ms) {
            break;
        }
        std::printf("attempt %d: %zu dropouts, %.1f %% matched, %.1f ms unheard\n", attempt,
                    match.dropouts.size(), 100 * match.matched_fraction, match.unheard_ms);
    }
    EXPECT_EQ(match.dropouts.size(), 0u);
    EXPECT_GT(match.matched_fraction, least_matched);
    EXPECT_LT(match.unheard_ms, most_unheard_ms);
    RecordProperty("device_silence_samples", std::to_string(match.start));
}

INSTANTIATE_TEST_SUITE_P(Speakers, SoundCard, testing::Values("exact", "pc"),
                         [](const auto &info) { return std::string(info.param); });

TEST(SoundCardMissing, WithoutOneTheSpeakerIsSilentAndPlaybackGoesOn)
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
