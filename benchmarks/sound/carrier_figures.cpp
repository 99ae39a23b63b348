// The trade-off in choosing a file's sample rate, from the built bliptune's own capture
// (BLIPTUNE_CAPTURE, BLIPTUNE_SPEED=max, BLIPTUNE_AUDIO=none): a lower rate fits a longer file
// into the player's 65,535 bytes, but moves the PWM carrier, at the rate the timer plays the
// file at, down towards the sound and into the band that a speaker passes. One line per rate,
// each figure for both speaker models (exact / pc):
// - the longest file: (65,535 - 44) samples at the rate;
// - the carrier: the level of the sine component at the rate the file plays at (1,193,180 Hz
//   over the whole divisor), in the capture of a silent file (every byte 0x80), found by a
//   Hann-windowed DFT at that exact frequency over 1.5 s;
// - the carrier with its harmonics: the rms of that whole capture, which holds nothing else,
//   DC blocked; the harmonics under 21 kHz are in the capture, those above 27 kHz are not;
// - a 440 Hz sine as loud as the player plays cleanly (bytes 4 to 252: below 4 the count is 0,
//   which holds the speaker low for the whole sample), its level measured in the same way;
// - the tone against the carrier: its level less the silent file's carrier level.
// Levels are dBFS where 0 dBFS is a full-scale sine (amplitude 32,768) and rms is taken as
// that of a sine (rms times sqrt 2): a sine's level is its amplitude's. The renderer maps the
// speaker's high level to 0.65 of full scale, so a pulse train low for w of every T clocks has
// its fundamental at (2 / pi) 0.65 sin(pi w / T) of full scale: at most -7.7 dBFS, at half the
// period. A silent file's pulses are 33 clocks (a count of 32, plus one).
//
// With sound playing, the carrier's power spreads into sidebands around it, and the sine
// component at the rate itself falls by a few dB; the silent file's carrier is what the
// player makes with nothing to hide it, the figure that pauses and quiet passages have.
//
// Rates above 18,900 Hz are left out: the player plays them (with a note), but the widest
// pulses no longer fit the sample period, and above 21 kHz the capture's own low-pass begins to
// take the carrier away, so the capture would say less than the speaker makes.
//
// Then the bundled speech, examples/example.wav (10 kHz), at its own rate and at 8,000 Hz
// (resampled with libsoxr, as `sox -r 8000` would): its level in 200 Hz to 1 kHz below the
// file's Nyquist frequency, as rms over the whole file (pauses included) and over its loudest
// 0.1 s, against the carrier's sine component in the same capture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <soxr.h>

#include "sound_support.h"
#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"

using namespace sound_test;
using namespace test_support;

namespace
{

constexpr double capture_hz = 48000.0;
constexpr double full_scale = 32768.0;
// The DC blocker (5 Hz) and the pc model's high-pass settle well within this.
constexpr size_t settled = 12000;

std::vector<double> capture_of(const TempDir &dir, int rate, const std::vector<uint8_t> &samples,
                               const char *speaker)
{
    std::string wav = dir.file("in.wav");
    std::string capture = dir.file("capture.wav");
    write_wave(wav, rate, samples);
    Outcome outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                     {"BLIPTUNE_AUDIO", "none"},
                                                     {"BLIPTUNE_SPEED", "max"},
                                                     {"BLIPTUNE_SPEAKER", speaker}}));
    Capture read = read_capture(capture);
    if (!outcome.exited || outcome.status != 0 || !read.valid) {
        std::fprintf(stderr, "bliptune failed at %d Hz (%s): %s\n", rate, speaker,
                     outcome.err.c_str());
        std::exit(1);
    }
    return to_double(read.samples);
}

double dbfs(double amplitude)
{
    return 20.0 * std::log10(amplitude / full_scale);
}

// The amplitude of the sine component at hz in x[from, to): a Hann-windowed DFT at that one
// frequency, divided by the window's coherent gain. The stretch holds hundreds of periods of
// anything else there is, so the window's sidelobes leave it out.
double sine_amplitude(const std::vector<double> &x, double hz, size_t from, size_t to)
{
    double re = 0, im = 0, gain = 0;
    size_t length = to - from;
    for (size_t n = 0; n < length; n++) {
        double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / length);
        double phase = 2.0 * M_PI * hz * n / capture_hz;
        re += window * x[from + n] * std::cos(phase);
        im -= window * x[from + n] * std::sin(phase);
        gain += window;
    }
    return 2.0 * std::hypot(re, im) / gain;
}

// As a sine's amplitude: rms times sqrt 2.
double rms_amplitude(const std::vector<double> &x, size_t from, size_t to)
{
    double sum = 0;
    for (size_t i = from; i < to; i++) {
        sum += x[i] * x[i];
    }
    return std::sqrt(2.0 * sum / (to - from));
}

double played_rate(int rate)
{
    return static_cast<double>(pit_input_hz) / (pit_input_hz / rate);
}

// The loudest 0.1 s of x[from, to), stretches every 50 ms, as a sine's amplitude.
double loudest_amplitude(const std::vector<double> &x, size_t from, size_t to)
{
    const size_t length = capture_hz / 10;
    double loudest = 0;
    for (size_t start = from; start + length <= to; start += length / 2) {
        loudest = std::max(loudest, rms_amplitude(x, start, start + length));
    }
    return loudest;
}

struct Levels {
    double carrier = 0, with_harmonics = 0, tone = 0;
};

Levels measure(const TempDir &dir, int rate, const char *speaker)
{
    const double seconds = 2.0;
    std::vector<double> silent =
        capture_of(dir, rate, std::vector<uint8_t>(seconds * rate, 0x80), speaker);
    // 0.25 s to 1.75 s of the 2 s, in both files.
    size_t to = static_cast<size_t>(1.75 * capture_hz);
    Levels levels;
    levels.carrier = dbfs(sine_amplitude(silent, played_rate(rate), settled, to));
    levels.with_harmonics = dbfs(rms_amplitude(silent, settled, to));

    std::vector<uint8_t> sine(seconds * rate);
    for (size_t i = 0; i < sine.size(); i++) {
        sine[i] = static_cast<uint8_t>(
            std::lround(128.0 + 124.0 * std::sin(2.0 * M_PI * 440.0 * i / rate)));
    }
    std::vector<double> tone = capture_of(dir, rate, sine, speaker);
    // The file's 440 Hz come out at the rate the timer plays it at.
    levels.tone = dbfs(sine_amplitude(tone, 440.0 * played_rate(rate) / rate, settled, to));
    return levels;
}

struct Speech {
    int rate = 0;
    std::vector<uint8_t> samples;
};

Speech example()
{
    std::vector<uint8_t> file = read_bytes(BLIPTUNE_EXAMPLE);
    if (file.size() <= header_size) {
        std::fprintf(stderr, "cannot read %s\n", BLIPTUNE_EXAMPLE);
        std::exit(1);
    }
    Speech speech;
    speech.rate = file[rate_offset] | file[rate_offset + 1] << 8 | file[rate_offset + 2] << 16 |
                  file[rate_offset + 3] << 24;
    speech.samples.assign(file.begin() + header_size, file.end());
    return speech;
}

// The speech's samples at `rate`.
std::vector<uint8_t> speech_at(const Speech &speech, int rate)
{
    const int file_rate = speech.rate;
    const std::vector<uint8_t> &bytes = speech.samples;
    if (rate == file_rate) {
        return bytes;
    }
    std::vector<float> in(bytes.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        in[i] = (bytes[i] - 128.0f) / 128.0f;
    }
    std::vector<float> out(static_cast<size_t>(std::ceil(bytes.size() * double(rate) / file_rate)));
    size_t done = 0;
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    if (soxr_error_t failure =
            soxr_oneshot(file_rate, rate, 1, in.data(), in.size(), nullptr, out.data(), out.size(),
                         &done, &io, &quality, nullptr)) {
        std::fprintf(stderr, "resampling the example: %s\n", failure);
        std::exit(1);
    }
    std::vector<uint8_t> resampled(done);
    for (size_t i = 0; i < done; i++) {
        resampled[i] =
            static_cast<uint8_t>(std::clamp(std::lround(128.0 + 128.0 * out[i]), 0L, 255L));
    }
    return resampled;
}

}  // namespace

int main()
{
    TempDir dir;
    const char *speakers[] = {"exact", "pc"};
    std::printf(
        "| Rate | Longest file | Carrier | Carrier and harmonics | 440 Hz tone, loudest clean "
        "| Tone against carrier |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (int rate : {5000, 6000, 8000, 10000, 11025, 16000, 18900}) {
        Levels levels[2];
        for (int s = 0; s < 2; s++) {
            levels[s] = measure(dir, rate, speakers[s]);
        }
        std::printf("| %s Hz | %.1f s | %.1f / %.1f dBFS | %.1f / %.1f dBFS | %.1f / %.1f dBFS | "
                    "%+.1f / %+.1f dB |\n",
                    std::to_string(rate).c_str(), (65535.0 - 44) / rate, levels[0].carrier,
                    levels[1].carrier, levels[0].with_harmonics, levels[1].with_harmonics,
                    levels[0].tone, levels[1].tone, levels[0].tone - levels[0].carrier,
                    levels[1].tone - levels[1].carrier);
    }
    std::printf("\n| examples/example.wav (speech) at | Speech, whole file | Speech, loudest 0.1 s "
                "| Carrier | Whole file against carrier | Loudest 0.1 s against carrier |\n");
    std::printf("|---|---|---|---|---|---|\n");
    Speech speech = example();
    for (int rate : {8000, speech.rate}) {
        std::vector<uint8_t> samples = speech_at(speech, rate);
        double whole[2], loudest[2], carrier[2];
        for (int s = 0; s < 2; s++) {
            std::vector<double> capture = capture_of(dir, rate, samples, speakers[s]);
            std::vector<double> voice = band(capture, 200.0, rate / 2.0 - 1000.0);
            whole[s] = dbfs(rms_amplitude(voice, settled, voice.size()));
            loudest[s] = dbfs(loudest_amplitude(voice, settled, voice.size()));
            carrier[s] = dbfs(sine_amplitude(capture, played_rate(rate), settled, capture.size()));
        }
        std::printf("| %d Hz%s | %.1f / %.1f dBFS | %.1f / %.1f dBFS | %.1f / %.1f dBFS | "
                    "%+.1f / %+.1f dB | %+.1f / %+.1f dB |\n",
                    rate, rate == speech.rate ? " (its own)" : "", whole[0], whole[1], loudest[0],
                    loudest[1], carrier[0], carrier[1], whole[0] - carrier[0],
                    whole[1] - carrier[1], loudest[0] - carrier[0], loudest[1] - carrier[1]);
    }
    std::printf("\nexact / pc (BLIPTUNE_SPEAKER); dBFS: 0 is a full-scale sine. "
                "Made by build/benchmarks/sound/sound_carrier_figures\n");
    return 0;
}
