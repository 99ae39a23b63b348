// The built bliptune with BLIPTUNE_CAPTURE: what it writes against the independent reference,
// its determinism, its ends, its settings, and what reaches the sound card.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "renderer.h"
#include "sound_support.h"

using namespace sound_test;

namespace
{

// Runs the player at full speed with capture and trace; returns the capture and the reference
// worked out from the trace.
struct Played {
    Outcome outcome;
    Capture capture;
    SpeakerSignal signal;
    std::vector<double> reference;
};

Played play(const TempDir &dir, const std::string &wav, const std::string &speed = "max")
{
    Played played;
    std::string capture = dir.file("capture-" + speed + ".wav");
    std::string trace = dir.file("trace-" + speed + ".txt");
    played.outcome = run_bliptune(wav, {{{"BLIPTUNE_CAPTURE", capture},
                                         {"BLIPTUNE_AUDIO", "none"},
                                         {"BLIPTUNE_SPEED", speed},
                                         {"BLIPTUNE_TRACE", trace}}});
    played.capture = read_capture(capture);
    played.signal = speaker_signal(read_port_writes(trace));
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
