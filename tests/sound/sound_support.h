// What the sound tests and the sound benchmark share: fixture files, how they run the built
// bliptune, reading its capture, and the independent reference.
//
// The reference takes the port writes from the machine's trace and works out the speaker
// input from them by the data sheet's rules (mode 0: a count N written at clock t holds OUT
// low from t, high again at t + N + 1, a count of 0 standing for 65,536; port 0x61 bit 1
// passes OUT to the speaker). It never looks at the timer or the speaker code. It then
// low-passes that two-level signal with a Kaiser-windowed sinc evaluated at the exact output
// instants and decimates it, all in double precision, and puts it through the DC blocker.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/run_bliptune.h"
#include "support/trace.h"
#include "support/wave_file.h"

namespace sound_test
{

// --- fixtures -----------------------------------------------------------------------------

// Fixture files are made with test_support::write_wave (support/wave_file.h).

// A 440 Hz tone with a little noise on it (the noise makes the signal aperiodic, so that a
// comparison cannot line up on the wrong period), `seconds` long.
std::vector<uint8_t> tone_with_noise(int rate, double seconds, double tone_hz = 440.0,
                                     double noise = 0.05, uint32_t seed = 1);

// --- running the player -------------------------------------------------------------------

// How the sound tests run the built bliptune: standard output thrown away, and none of the
// test's own BLIPTUNE_* and SDL_* variables, so that `environment` alone sets the machine and
// the sound card.
test_support::Settings sound_run(std::vector<std::pair<std::string, std::string>> environment);

// --- reading what it made -----------------------------------------------------------------

struct Capture {
    bool valid = false;  // libsndfile opened it as 16-bit PCM mono 48 kHz WAV
    std::vector<int16_t> samples;
};
Capture read_capture(const std::string &path);

// What a user would find wrong with the capture at `path`: libsndfile does not read it as above,
// or its header's RIFF and data sizes do not agree with the file's length. A process killed
// outright may leave samples that the header does not count yet (may_hold_more), never a
// header that counts more than the file holds. "" when there is nothing wrong.
std::string capture_problem(const std::string &path, bool may_hold_more = false);

// --- the reference ------------------------------------------------------------------------

struct SpeakerSignal {
    uint64_t start = 0;  // the first port write
    // The last write to counter 2 or port 0x61 before the one that cleared bit 1: how long
    // main takes to notice the end of playback is no part of the sound.
    uint64_t end = 0;
    std::vector<uint8_t> level;  // the speaker input at each clock from start to end, 0 or 1
};
// From the trace's port writes (test_support::port_writes).
SpeakerSignal speaker_signal(const std::vector<test_support::Event> &writes);

// `count` samples at 48 kHz: sample j at clock start + j * 1,193,180 / 48,000, the speaker
// input low-passed (flat to 21 kHz, 120 dB down from 27 kHz), in units of the high level,
// then DC-blocked. The speaker input is low before start and after end. With another
// `period`, in 2,400ths of a clock, sample j is at start + j * period / 2,400: a rate trim.
constexpr uint64_t untrimmed_period = 59659;
std::vector<double> reference_sound(const SpeakerSignal &signal, size_t count,
                                    uint64_t period = untrimmed_period);

// --- measuring ----------------------------------------------------------------------------

std::vector<double> to_double(const std::vector<int16_t> &samples);

// The part of x (at 48 kHz) between low_hz and high_hz: linear-phase Kaiser FIR filters,
// 90 dB down 100 Hz below low_hz and 1 kHz above high_hz. Same length and alignment as x.
std::vector<double> band(const std::vector<double> &x, double low_hz, double high_hz);

struct Fidelity {
    double gain = 0;        // capture / reference, fitted in the band
    double signal_rms = 0;  // of the scaled reference in the band
    double error_rms = 0;   // of the capture less the scaled reference in the band
    double db() const;      // signal to error
};
// capture against reference (delayed by `delay` samples: capture[j] ~ reference[j - delay]),
// both band-limited to [low_hz, high_hz] first.
Fidelity fidelity(const std::vector<double> &capture, const std::vector<double> &reference,
                  double low_hz, double high_hz, int delay = 0);

// Signal to noise and distortion of a tone of tone_hz in x, within [0, high_hz], measured on
// x[from, to): the tone (and DC) fitted by least squares, everything else is the residual.
double sinad_db(const std::vector<double> &x, double tone_hz, double high_hz, size_t from,
                size_t to);

// The gain at hz of the linear system that made `out` from `in` (both at 48 kHz, aligned), in
// dB: |sum X* Y| / sum |X|^2 over Hann-windowed stretches of `length` samples from sample
// `from` on, each half over the one before, X and Y the stretches' transforms at hz.
double response_db(const std::vector<double> &in, const std::vector<double> &out, double hz,
                   size_t length, size_t from);

}  // namespace sound_test
