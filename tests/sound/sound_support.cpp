/*
 * Runs the player, reads back the WAV it captured and measures that sound against a reference
 * computed here from traced port writes. speaker_signal turns the writes into one 0-or-1 level per
 * PIT clock, and reference_sound filters that down to 48 kHz with a shared table of taps.
 * read_capture and capture_problem judge the file, and to_double widens its samples for measuring.
 * The measuring functions share lowpass and convolve_same, whose odd, centred filters leave sample
 * positions unmoved, so filtered signals can be subtracted or compared index by index.
 */
#include "sound_support.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <sndfile.h>

#include "sound/speaker_model.h"
#include "support/files.h"
#include "support/wave_file.h"

namespace sound_test
{

namespace
{

constexpr double pit_hz = test_support::pit_input_hz;
constexpr double output_hz = 48000.0;
// 1,193,180 / 48,000 in lowest terms: the output instants repeat their fractional clock
// every 2,400 samples.
constexpr uint64_t clocks_per_cycle = 59659;
// One cycle is 59,659 clocks and lasts 1/20 s. A whole number of clocks per cycle means 2,400 rows
// of taps cover every fractional position exactly, with no interpolation.
constexpr uint64_t samples_per_cycle = 2400;

double bessel_i0(double x)
{
    return std::cyl_bessel_i(0.0, x);
}

double sinc(double x)
{
    // The division has no value at 0, so the limit is given outright. The centre tap of an
    // odd-length low-pass lands exactly there.
    return x == 0.0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
}

double kaiser_beta(double attenuation_db)
{
    // Kaiser's formula for attenuations above 50 dB; lower ones need a different one. The callers
    // here use 90 and 120 dB.
    return 0.1102 * (attenuation_db - 8.7);
}

// A linear-phase low-pass at `rate`, centred on cutoff_hz, going from pass to stop over
// transition_hz; odd length, unit gain at DC.
std::vector<double> lowpass(double cutoff_hz, double transition_hz, double attenuation_db,
                            double rate)
{
    double width = 2.0 * M_PI * transition_hz / rate;
    // Kaiser's length estimate, with the low bit set to make it odd so that the middle is a whole
    // sample and the filter adds no half-sample shift. For 90 dB over 1,000 Hz at 48 kHz it gives
    // 274.3, hence 275 taps; over 100 Hz it gives 2,745.
    size_t length = static_cast<size_t>(std::ceil((attenuation_db - 7.95) / (2.285 * width))) | 1;
    double beta = kaiser_beta(attenuation_db);
    double middle = (length - 1) / 2.0;
    std::vector<double> taps(length);
    double sum = 0;
    for (size_t n = 0; n < length; n++) {
        double d = (n - middle) / middle;
        // Rounding could take 1 - d * d just below zero near the ends, where the square root would
        // be NaN, so it is held at zero.
        double window = bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - d * d))) / bessel_i0(beta);
        taps[n] = 2.0 * cutoff_hz / rate * sinc(2.0 * cutoff_hz / rate * (n - middle)) * window;
        sum += taps[n];
    }
    for (double &tap : taps) {
        tap /= sum;
    }
    return taps;
}

// Convolution shifted back by half the filter, so that y[j] belongs to x[j] when h has odd length.
// Samples beyond either end of x count as zero, so the first and last h.size() / 2 results are
// built from a partly empty window.
std::vector<double> convolve_same(const std::vector<double> &x, const std::vector<double> &h)
{
    std::vector<double> y(x.size(), 0.0);
    long middle = static_cast<long>(h.size() / 2);
    long size = static_cast<long>(x.size());
    for (long j = 0; j < size; j++) {
        // These bounds keep both indices in range: h's index j + middle - i runs from 0 to
        // h.size() - 1. With 275 taps, middle is 137, and y[0] uses x[0] to x[137] with h[137]
        // down to h[0].
        long first = std::max(0L, j + middle - static_cast<long>(h.size()) + 1);
        long last = std::min(size - 1, j + middle);
        double sum = 0;
        for (long i = first; i <= last; i++) {
            sum += x[i] * h[j + middle - i];
        }
        y[j] = sum;
    }
    return y;
}

// The reference's anti-alias filter as one row of taps per output phase: flat to 21 kHz,
// 120 dB down from 27 kHz, at the PIT clock. Nothing from 27 kHz up folds back below 21 kHz.
class ReferenceKernel
{
  public:
    static constexpr double cutoff_hz = 24000.0;
    static constexpr double transition_hz = 6000.0;
    static constexpr double attenuation_db = 120.0;

    ReferenceKernel()
    {
        double width = 2.0 * M_PI * transition_hz / pit_hz;
        // Half the Kaiser length, rounded up, in input clocks: 777 at 1,193,180 Hz, so a row has
        // 1,554 taps.
        half_ = static_cast<long>(std::ceil((attenuation_db - 7.95) / (2.285 * width) / 2.0));
        double beta = kaiser_beta(attenuation_db);
        double fc = cutoff_hz / pit_hz;
        taps_.resize(samples_per_cycle * 2 * half_);
        for (uint64_t phase = 0; phase < samples_per_cycle; phase++) {
            double fraction = static_cast<double>(phase) / samples_per_cycle;
            double *row = &taps_[phase * 2 * half_];
            double sum = 0;
            for (long m = 0; m < 2 * half_; m++) {
                // row[0] belongs to the clock half_ - 1 before the output instant's whole clock,
                // and reference_sound must start its sum at that same clock. As fraction is in [0,
                // 1), d stays within -half_ to half_, the span of the window.
                double d = fraction + half_ - 1 - m;  // output instant less input clock
                double r = d / half_;
                double window =
                    bessel_i0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / bessel_i0(beta);
                row[m] = 2.0 * fc * sinc(2.0 * fc * d) * window;
                sum += row[m];
            }
            for (long m = 0; m < 2 * half_; m++) {
                // Each row is scaled by its own sum. Otherwise the gain at DC would differ
                // slightly from phase to phase, and a steady level would pick up a ripple
                // repeating every 2,400 samples.
                row[m] /= sum;
            }
        }
    }

    long half() const { return half_; }
    // The phase must be below samples_per_cycle; the row holds 2 * half() taps.
    const double *row(uint64_t phase) const { return &taps_[phase * 2 * half_]; }

  private:
    long half_;
    std::vector<double> taps_;
};

// The table takes millions of Bessel evaluations, so it is built once, on first use, and then
// shared by later calls.
const ReferenceKernel &reference_kernel()
{
    static const ReferenceKernel kernel;
    return kernel;
}

}  // namespace

// --- fixtures -----------------------------------------------------------------------------

std::vector<uint8_t> tone_with_noise(int rate, double seconds, double tone_hz, double noise,
                                     uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    size_t count = static_cast<size_t>(seconds * rate);
    std::vector<uint8_t> samples(count);
    for (size_t i = 0; i < count; i++) {
        double value = 0.85 * std::sin(2.0 * M_PI * tone_hz * i / rate) + noise * uniform(random);
        // Unsigned 8-bit samples with silence at 128. With noise at 0.05 the value stays within
        // 0.9 and the samples within about 14 to 242; noise above 0.15 can pass full scale, where
        // the clamp keeps the cast from wrapping round.
        samples[i] = static_cast<uint8_t>(std::clamp(std::lround(128.0 + 127.0 * value), 0L, 255L));
    }
    return samples;
}

// --- running the player -------------------------------------------------------------------

test_support::Settings sound_run(std::vector<std::pair<std::string, std::string>> environment)
{
    test_support::Settings settings;
    settings.environment = std::move(environment);
    settings.dropped_prefixes = {"BLIPTUNE_", "SDL_"};
    settings.stdout_to = test_support::Stdout::null;
    return settings;
}

// --- reading what it made -----------------------------------------------------------------

Capture read_capture(const std::string &path)
{
    Capture capture;
    // libsndfile wants the format field zero when opening a file to read, hence the cleared
    // struct.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        return capture;
    }
    capture.valid = info.samplerate == 48000 && info.channels == 1 &&
                    info.format == (SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    capture.samples.resize(static_cast<size_t>(info.frames));
    sf_count_t got = sf_read_short(file, capture.samples.data(), info.frames);
    // A header may promise more frames than can be read. The vector keeps the promised length
    // then, with zeros at its end, so check valid before using the samples.
    capture.valid = capture.valid && got == info.frames;
    sf_close(file);
    return capture;
}

std::string capture_problem(const std::string &path, bool may_hold_more)
{
    std::vector<uint8_t> bytes = test_support::read_bytes(path);
    if (std::string problem = test_support::wav_problem(bytes, !may_hold_more); !problem.empty()) {
        return problem;
    }
    Capture read = read_capture(path);
    if (!read.valid) {
        return "libsndfile does not read it as 16-bit mono 48 kHz WAV";
    }
    // A 44-byte header and two bytes per sample: 48,000 samples make 96,044 bytes. The check is
    // skipped when the file may hold samples its header does not count yet.
    if (!may_hold_more && 44 + 2 * read.samples.size() != bytes.size()) {
        return "libsndfile reads " + std::to_string(read.samples.size()) + " samples from " +
               std::to_string(bytes.size()) + " bytes";
    }
    return "";
}

// --- the reference ------------------------------------------------------------------------

SpeakerSignal speaker_signal(const std::vector<test_support::Event> &writes)
{
    // Replays the writes in clock order, filling in the level up to each write before applying it.
    // No writes at all give an empty signal.
    SpeakerSignal signal;
    if (writes.empty()) {
        return signal;
    }
    signal.start = writes.front().clock;
    bool speaker_on = false;
    bool ever_on = false;
    bool out_high = false;
    uint64_t rises_at = UINT64_MAX;  // OUT goes high here unless a write comes first
    uint64_t clock = signal.start;
    // Appends one level for each clock before `until`, so a write at clock t takes effect in the
    // level at t itself. A second write at the same clock appends nothing. Since clock moves by
    // ones, the equality test cannot step over rises_at.
    auto run_to = [&](uint64_t until) {
        for (; clock < until; clock++) {
            if (clock == rises_at) {
                out_high = true;
            }
            signal.level.push_back(speaker_on && out_high ? 1 : 0);
        }
    };
    uint64_t last_speaker_write = signal.start;
    for (const test_support::Event &write : writes) {
        // Only a clearing of bit 1 after it has been set ends the sound; an earlier write with the
        // bit clear is part of the setup. Breaking before run_to leaves out the wait between the
        // last write and this one.
        if (write.port == 0x61 && ever_on && (write.value & 0x02) == 0) {
            break;
        }
        if (write.port == 0x43 && (write.value & 0xc0) == 0x80) {
            run_to(write.clock);
            out_high = false;  // a control word for counter 2: mode 0 starts with OUT low
            rises_at = UINT64_MAX;
            last_speaker_write = write.clock;
        } else if (write.port == 0x42) {
            run_to(write.clock);
            uint64_t count = write.value == 0 ? 65536 : write.value;
            out_high = false;
            // A count of 10 written at clock 1000 holds OUT low for clocks 1000 to 1010 and raises
            // it at 1011. Another count before then replaces rises_at, so OUT stays low without a
            // break.
            rises_at = write.clock + count + 1;
            last_speaker_write = write.clock;
        } else if (write.port == 0x61) {
            run_to(write.clock);
            speaker_on = (write.value & 0x02) != 0;
            ever_on = ever_on || speaker_on;
            last_speaker_write = write.clock;
        }
    }
    signal.end = last_speaker_write;
    // level[i] is the input at clock start + i, and end itself is not included.
    signal.level.resize(signal.end - signal.start);
    return signal;
}

std::vector<double> reference_sound(const SpeakerSignal &signal, size_t count, uint64_t period)
{
    const ReferenceKernel &kernel = reference_kernel();
    long half = kernel.half();
    long length = static_cast<long>(signal.level.size());
    std::vector<double> sound(count);
    // The blocker carries state from sample to sample, so each call starts a fresh one and must
    // feed it every sample in order, including those past the signal's end.
    emulated::sound::DcBlocker dc_blocker(output_hz);
    for (size_t j = 0; j < count; j++) {
        // Sample j lies j * 59659 / 2400 clocks after the start (untrimmed).
        uint64_t numerator = j * period;
        // The whole clocks choose the place in the signal and the remainder chooses the row.
        // Untrimmed, sample 1 has numerator 59,659: base 24 and phase 2,059.
        long base = static_cast<long>(numerator / samples_per_cycle);
        const double *row = kernel.row(numerator % samples_per_cycle);
        long first = base - half + 1;  // the input clock (from the start) of row[0]
        // Clocks outside the signal are low and would add nothing, so the sum is clipped to it.
        // Far past the end the range is empty and the sum is 0.
        long from = std::max(0L, first);
        long to = std::min(length, first + 2 * half);
        double sum = 0;
        for (long i = from; i < to; i++) {
            if (signal.level[i] != 0) {
                sum += row[i - first];
            }
        }
        sound[j] = dc_blocker(sum);
    }
    return sound;
}

// --- measuring ----------------------------------------------------------------------------

std::vector<double> to_double(const std::vector<int16_t> &samples)
{
    // The values keep their 16-bit scale, so fidelity's gain against a reference in units of the
    // high level comes out in sample steps.
    return {samples.begin(), samples.end()};
}

std::vector<double> band(const std::vector<double> &x, double low_hz, double high_hz)
{
    // The cutoff is the middle of the transition, so this one passes up to high_hz and stops from
    // high_hz + 1,000.
    std::vector<double> y = convolve_same(x, lowpass(high_hz + 500.0, 1000.0, 90.0, output_hz));
    if (low_hz > 0) {
        // Subtracting a low-pass leaves a high-pass, which works because both are aligned with y.
        // For low_hz = 300 the filter is centred on 250 Hz and goes from pass at 200 to stop at
        // 300, so content from 300 Hz up is kept. A low_hz of 0 keeps DC too.
        std::vector<double> below =
            convolve_same(y, lowpass(low_hz - 50.0, 100.0, 90.0, output_hz));
        for (size_t i = 0; i < y.size(); i++) {
            y[i] -= below[i];
        }
    }
    return y;
}

double Fidelity::db() const
{
    // Without any error the ratio is infinite, and so is the result.
    return 20.0 * std::log10(signal_rms / error_rms);
}

// Tapers both signals alike, limits them to the band, fits one gain by least squares and takes
// what is left as error. A plain difference in level therefore costs nothing, while a wrong delay
// or shape does.
Fidelity fidelity(const std::vector<double> &capture, const std::vector<double> &reference,
                  double low_hz, double high_hz, int delay)
{
    std::vector<double> tapered(capture.size(), 0.0);
    std::vector<double> shifted(capture.size(), 0.0);
    // Both are cut off where the capture starts and ends, in the middle of the band-limited
    // ringing of the first and last edges, which lies near 24 kHz. A short taper keeps that
    // cut from smearing its out-of-band difference into the band.
    size_t taper = std::min<size_t>(96, capture.size() / 2);
    for (long j = 0; j < static_cast<long>(capture.size()); j++) {
        size_t from_edge = std::min<size_t>(j, capture.size() - 1 - j);
        // Raised cosine: weight 0 at the very edge, 0.5 at 48 samples in and 1 from 96 on. A
        // capture of one sample has a taper of 0 and takes the first branch, avoiding a division
        // by zero.
        double weight = from_edge >= taper ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * from_edge / taper);
        tapered[j] = weight * capture[j];
        // With a delay of 3, capture[3] meets reference[0]. Places with no reference sample stay
        // zero and count as error if the capture has sound there.
        long i = j - delay;
        if (i >= 0 && i < static_cast<long>(reference.size())) {
            shifted[j] = weight * reference[i];
        }
    }
    std::vector<double> c = band(tapered, low_hz, high_hz);
    std::vector<double> r = band(shifted, low_hz, high_hz);
    double cr = 0, rr = 0;
    for (size_t i = 0; i < c.size(); i++) {
        cr += c[i] * r[i];
        rr += r[i] * r[i];
    }
    Fidelity result;
    // cr / rr is the gain that makes the squared error smallest. A reference silent in the band
    // gets gain 0, leaving the whole capture as error.
    result.gain = rr > 0 ? cr / rr : 0;
    double signal = 0, error = 0;
    for (size_t i = 0; i < c.size(); i++) {
        double scaled = result.gain * r[i];
        signal += scaled * scaled;
        error += (c[i] - scaled) * (c[i] - scaled);
    }
    result.signal_rms = std::sqrt(signal / c.size());
    result.error_rms = std::sqrt(error / c.size());
    return result;
}

double sinad_db(const std::vector<double> &x, double tone_hz, double high_hz, size_t from,
                size_t to)
{
    // Filtered before [from, to) is cut out, so that the cut adds no edge effects. The filter has
    // 687 taps: keep the range at least 343 samples from both ends of x to avoid its run-in.
    std::vector<double> y = convolve_same(x, lowpass(high_hz + 200.0, 400.0, 90.0, output_hz));
    // Least squares for a + b sin + c cos: the 3x3 normal equations, solved by Cramer's rule.
    double m[3][3] = {}, v[3] = {};
    for (size_t i = from; i < to; i++) {
        double phase = 2.0 * M_PI * tone_hz * i / output_hz;
        // A sine and a cosine together fit any amplitude and phase of the tone, so neither has to
        // be known beforehand.
        double basis[3] = {1.0, std::sin(phase), std::cos(phase)};
        for (int r = 0; r < 3; r++) {
            v[r] += basis[r] * y[i];
            for (int c = 0; c < 3; c++) {
                m[r][c] += basis[r] * basis[c];
            }
        }
    }
    auto det = [](double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
               a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // Zero when the basis is not independent, as with tone_hz at 0, where the sine column is all
    // zeros. The tone must lie strictly between 0 and 24 kHz, and the range needs at least three
    // samples.
    double d = det(m);
    double coefficient[3];
    for (int k = 0; k < 3; k++) {
        double a[3][3];
        std::memcpy(a, m, sizeof a);
        for (int r = 0; r < 3; r++) {
            a[r][k] = v[r];
        }
        coefficient[k] = det(a) / d;
    }
    double tone = 0, rest = 0;
    for (size_t i = from; i < to; i++) {
        double phase = 2.0 * M_PI * tone_hz * i / output_hz;
        double fitted_tone = coefficient[1] * std::sin(phase) + coefficient[2] * std::cos(phase);
        // The fitted DC is taken out as well, so an offset counts neither as tone nor as noise.
        double residual = y[i] - coefficient[0] - fitted_tone;
        tone += fitted_tone * fitted_tone;
        rest += residual * residual;
    }
    return 10.0 * std::log10(tone / rest);
}

double response_db(const std::vector<double> &in, const std::vector<double> &out, double hz,
                   size_t length, size_t from)
{
    std::complex<double> cross = 0;
    double power = 0;
    // The step is length / 2, so length must be at least 2 for the loop to advance. If not even
    // one stretch fits, the result is 0 / 0, not a number.
    for (size_t start = from; start + length <= std::min(in.size(), out.size());
         start += length / 2) {
        std::complex<double> x = 0, y = 0;
        for (size_t n = 0; n < length; n++) {
            double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * n / length);
            // The phase restarts with each stretch, but equally for x and y, so it cancels in
            // conj(x) * y.
            std::complex<double> turn = std::polar(window, -2.0 * M_PI * hz * n / output_hz);
            x += in[start + n] * turn;
            y += out[start + n] * turn;
        }
        // Summed as complex numbers before the magnitude is taken, so that parts of `out`
        // unrelated to `in` tend to cancel between stretches instead of adding to the gain.
        cross += std::conj(x) * y;
        power += std::norm(x);
    }
    return 20.0 * std::log10(std::abs(cross) / power);
}

}  // namespace sound_test
