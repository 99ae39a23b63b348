// The emulated speaker's figures, from the built bliptune:
// - fidelity: the capture against the independent double-precision reference, allowing only
//   for a gain (the delay is searched and found to be 0; the DC blocker is in both), in 200 Hz
//   to 20 kHz (PWM carrier included) and in 200 Hz to the file's Nyquist frequency, for files
//   at rates from 8,000 to 18,900 Hz;
// - SINAD of a 440 Hz sine at 8 kHz in 20 Hz to 4 kHz (the PWM's own distortion);
// - wall time at BLIPTUNE_SPEED=max with capture, against the sound's own length;
// - the pc speaker model's response, measured between the pc and the exact capture of 3 s of
//   noise at 18.9 kHz, against the documented curve.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "sound/speaker_model.h"

#include "sound_support.h"
#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/trace.h"

using namespace sound_test;
using namespace test_support;

namespace
{

struct Played {
    std::vector<double> capture;
    std::vector<double> reference;
    double wall_seconds = 0;
};

Played play(const TempDir &dir, int rate, const std::vector<uint8_t> &samples,
            const char *speaker = "exact")
{
    std::string wav = dir.file("in.wav");
    std::string capture = dir.file("capture.wav");
    std::string trace = dir.file("trace.txt");
    test_support::write_wave(wav, rate, samples);
    Outcome outcome = run_bliptune({wav}, sound_run({{"BLIPTUNE_CAPTURE", capture},
                                                     {"BLIPTUNE_AUDIO", "none"},
                                                     {"BLIPTUNE_SPEED", "max"},
                                                     {"BLIPTUNE_SPEAKER", speaker},
                                                     {"BLIPTUNE_TRACE", trace}}));
    if (!outcome.exited || outcome.status != 0) {
        std::fprintf(stderr, "bliptune failed: %s\n", outcome.err.c_str());
        std::exit(1);
    }
    Trace parsed;
    if (std::string problem = parse_trace(read_file(trace), parsed); !problem.empty()) {
        std::fprintf(stderr, "bliptune's trace: %s\n", problem.c_str());
        std::exit(1);
    }
    Played played;
    played.capture = to_double(read_capture(capture).samples);
    played.reference = reference_sound(speaker_signal(port_writes(parsed)), played.capture.size());
    played.wall_seconds = std::chrono::duration<double>(outcome.wall).count();
    return played;
}

// Kept above byte 4: a count of 0 stands for 65,536 and holds the speaker low for the whole
// sample, which is the player's behaviour but no part of the PWM's own distortion.
std::vector<uint8_t> pure_sine(int rate, double seconds, double hz)
{
    std::vector<uint8_t> samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); i++) {
        samples[i] =
            static_cast<uint8_t>(std::lround(128.0 + 120.0 * std::sin(2.0 * M_PI * hz * i / rate)));
    }
    return samples;
}

}  // namespace

int main()
{
    TempDir dir;
    std::printf("fidelity: capture against the exact signal (tone and noise, 2 s)\n");
    for (int rate : {8000, 9600, 11025, 12000, 16000, 18900}) {
        Played played = play(dir, rate, tone_with_noise(rate, 2.0));
        int best_delay = 0;
        double best = -1e9;
        for (int delay = -2; delay <= 2; delay++) {
            double db = fidelity(played.capture, played.reference, 200.0, 20000.0, delay).db();
            if (db > best) {
                best = db;
                best_delay = delay;
            }
        }
        Fidelity wide = fidelity(played.capture, played.reference, 200.0, 20000.0, best_delay);
        Fidelity audio = fidelity(played.capture, played.reference, 200.0, rate / 2.0, best_delay);
        std::printf("  %5d Hz: 200 Hz-20 kHz %.1f dB (error %.3f LSB rms of %.0f), 200 Hz-%.0f Hz "
                    "%.1f dB (delay %d samples, gain %.2f LSB per high level)\n",
                    rate, wide.db(), wide.error_rms, wide.signal_rms, rate / 2.0, audio.db(),
                    best_delay, wide.gain);
    }

    // The timer runs at 1,193,180 / 149 Hz for an 8,000 Hz file: the tone comes out that much
    // higher.
    const double played_rate = static_cast<double>(pit_input_hz) / (pit_input_hz / 8000);
    Played sine = play(dir, 8000, pure_sine(8000, 3.0, 440.0));
    double sinad = sinad_db(sine.capture, 440.0 * played_rate / 8000.0, 4000.0, 24000,
                            sine.capture.size() - 4800);
    std::printf("SINAD of a 440 Hz sine at 8 kHz, 20 Hz-4 kHz: %.1f dB\n", sinad);

    std::vector<uint8_t> longest(65535 - 44);
    for (size_t i = 0; i < longest.size(); i++) {
        longest[i] = static_cast<uint8_t>(
            std::lround(128.0 + 100.0 * std::sin(2.0 * M_PI * 440.0 * i / 8000.0)));
    }
    Played timed = play(dir, 8000, longest);
    double sound_seconds = timed.capture.size() / 48000.0;
    std::printf("BLIPTUNE_SPEED=max with capture, 65,535-byte file at 8 kHz: %.3f s for %.3f s "
                "of sound, %.3f of real time\n",
                timed.wall_seconds, sound_seconds, timed.wall_seconds / sound_seconds);

    std::mt19937 random(5);
    std::vector<uint8_t> noise(3 * 18900);
    for (uint8_t &sample : noise) {
        sample = static_cast<uint8_t>(random());
    }
    std::vector<double> exact = play(dir, 18900, noise, "exact").capture;
    std::vector<double> pc = play(dir, 18900, noise, "pc").capture;
    std::printf("BLIPTUNE_SPEAKER=pc against exact (noise at 18.9 kHz), measured / documented:\n");
    for (double hz : {100.0, 1000.0, 5000.0, 10000.0}) {
        std::printf("  %6.0f Hz: %7.2f dB / %7.2f dB\n", hz,
                    response_db(exact, pc, hz, 24000, 4800),
                    20.0 * std::log10(emulated::sound::pc_case_response(hz, 48000.0)));
    }
    return 0;
}
