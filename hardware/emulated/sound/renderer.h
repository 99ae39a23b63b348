// Turns the speaker input, a two-level signal with every edge on a PIT clock, into 48 kHz
// 16-bit sound: a band-limited step placed at the exact time of every edge, then the speaker
// model, then the level mapping. The work grows with the number of edges, not with the PIT
// clock.
//
// The sound is that of the speaker input taken as one value per PIT clock (1 while high, from
// its edge's clock on), low-passed to 48 kHz at the instants start + j * 1,193,180 / 48,000:
// flat to 21 kHz and at least 120 dB down from 27 kHz, so that nothing from above 27 kHz folds
// back below 21 kHz. Each sample is a sum over the edges near it in the order they came and
// depends on them alone: the same at every emulation speed and however time is handed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "sound/speaker_model.h"

namespace emulated::sound
{

inline constexpr int output_hz = 48000;

// 1,193,180 / 48,000 in lowest terms: sample j lies j * 59,659 / 2,400 clocks after the start,
// and the instants' fractional clocks repeat every 2,400 samples.
inline constexpr uint64_t clocks_per_cycle = 59659;
inline constexpr uint64_t samples_per_cycle = 2400;
static_assert(clocks_per_cycle * output_hz == clocks_per_second * samples_per_cycle);

// The speaker input's high level, as a fraction of 16-bit full scale (the low level is 0).
// Behind the exact model's DC blocker a change of the PWM's mean level swings the output by that
// change, the carrier rides on top and the band limit adds its ringing: the widest swing found over
// the player's PWM patterns (a square wave of 6 periods of count 0 and 6 of count 21 at
// 18.9 kHz) reaches 1.24 times the high level. At 0.65 that is 0.80 of full scale, with a
// quarter to spare, and every bit below it goes to the signal. Through the pc model's band
// the carrier is gone and the bass's overshoot comes in; over square waves of any two counts
// its widest swing is 0.70 of full scale, so the same gain serves both models.
inline constexpr double high_level_gain = 0.65;

// The band-limited step, tabulated: for an edge whose first sample at or after it lies
// p / phases of a sample period after it, value[p][k] is what sample (first - half + k) gets
// from the edge, less the 1 that the naive step gives from the first sample on.
struct StepTable {
    static constexpr int half = 32;  // samples on either side of an edge
    static constexpr int taps = 2 * half;
    static constexpr int phases = 512;            // rows per sample period, interpolated
    static constexpr double stopband_db = 120.0;  // the Kaiser window's design figure

    // One row per phase and one more, for the interpolation (half the room of a second table
    // of the rows' differences, and as many cache lines touched per edge).
    float value[phases + 1][taps];
};
// One edge's taps added into the samples it reaches: into[k] += from_row * row[k] +
// from_next * next_row[k] for every tap, each by the same single-precision operations in the
// same order at every width, so that every width gives the same bits: the widest loop the CPU
// takes, or the portable four-wide one.
using AddStepTaps = void (*)(float *into, const float *row, const float *next_row, float from_row,
                             float from_next);
AddStepTaps widest_add_step_taps();
void add_step_taps_four_wide(float *into, const float *row, const float *next_row, float from_row,
                             float from_next);
// The table as the build computed it, in the program's read-only data.
const StepTable &step_table();
// The table computed here and now, the same bits (sound/step_table.cpp).
void compute_step_table(StepTable &table);

// The rounding to 16 bits with its error fed back through a filter, so that the error's
// spectrum sinks within 200 Hz to 20 kHz and rises above 21 kHz, where no one hears it: plain
// rounding's error, 0.29 LSB rms over all the band, would be the largest difference from the
// exact signal by far. The filter minimises the error's power within the band for a given
// length (the prediction-error filter of a spectrum that is 1 in the band and small above it);
// the error stays bounded whatever the sound, and once the sound has died away its errors die
// away too: silence comes out as exact zeros.
class ShapedRounding
{
  public:
    static constexpr int order = 24;
    static constexpr double band_top_hz = 20800.0;
    static constexpr double weight_above = 0.003;

    ShapedRounding();
    // One sample in units of 16-bit full scale, rounded to 16 bits and held at full scale.
    int16_t operator()(double value);

  private:
    // The error filter's taps after the first (which is 1), in single precision: the errors
    // are within a step and what they add up to needs nowhere near 24 bits. Stored last tap
    // first, so that the taps line up with the errors in the order they were made.
    alignas(16) float reversed_[order];
    double last_tap_ = 0;    // the first of them, for the last error, in double precision
    double last_error_ = 0;  // that error
    // The errors so far, oldest first: each sample takes the weighted sum of the last `order`
    // as one run of fixed length, which the compiler turns into vector code. When the room is
    // used up the last `order` move back to its start.
    static constexpr int room = 1024;
    alignas(16) float errors_[room + order] = {};
    int next_ = order;
};

// Where the samples lie, in PIT clocks: sample 0 at the start, each of the others a period after
// the one before. The period is 1,193,180 / 48,000 clocks, or that bent by a rate trim for a
// sound card whose clock runs off the machine's: the samples are then taken of the same signal
// at the card's own instants, so that nothing resamples them afterwards. Counted in units of
// 1 / 2,457,600 of a clock (2,400 * 1,024: the untrimmed period is a whole number of them,
// 61,090,816, and a trim moves it in steps of 0.016 ppm) from a base clock that moves up now
// and then, and moved on a sample at a time (an edge is a sample or two from the one before),
// or by a division over a long stretch.
class SampleInstants
{
  public:
    static constexpr uint64_t units_per_clock = samples_per_cycle * 1024;
    static constexpr uint64_t untrimmed_period = clocks_per_cycle * 1024;

    void begin(uint64_t clock);
    // From the next sample on (the ones not yet reached), the period bent by `trim`: positive
    // for fewer samples, as a fraction (1e-6 is 1 ppm).
    void set_trim(double trim);
    // The first sample at or after `clock`, and how far after it lies, in units (below the
    // period). Clocks never go below the last one asked for.
    uint64_t first_at_or_after(uint64_t clock, uint64_t &after_units)
    {
        if (clock != asked_) {
            move_to(clock);
        }
        after_units = after_;
        return sample_;
    }
    uint64_t period() const { return period_; }
    // The sample nearest to `clock` (the number of whole periods from the start to it), which
    // may lie before the last clock asked for: nothing moves.
    uint64_t nearest_sample(uint64_t clock) const;

  private:
    void move_to(uint64_t clock);

    uint64_t base_ = 0;     // the clock that instants are counted from
    uint64_t sample_ = 0;   // the first sample not before the last clock asked for
    uint64_t instant_ = 0;  // its instant, in units from base_
    uint64_t asked_ = 0;
    uint64_t after_ = 0;
    uint64_t period_ = untrimmed_period;
};

class Renderer
{
  public:
    // The room for samples taken when the renderer is made: more than the render thread lets
    // pile up between two takes.
    static constexpr size_t samples_room = 16384;

    explicit Renderer(SpeakerKind speaker = SpeakerKind::exact);
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;

    // Always empty: the renderer takes no memory past what it is made with. Kept so that its
    // callers need not know which stage can fail.
    const std::string &error() const { return error_; }

    // The rendered stretch starts at `clock` with the speaker input at `high` (low before).
    void begin(uint64_t clock, bool high);
    // The speaker input is `high` from `clock` on. Clocks never go below the last one given.
    void set_level(uint64_t clock, bool high);
    // The rate trim of a sound card, from the next sample on (SampleInstants::set_trim): never
    // for a capture, whose samples keep their instants.
    void set_rate_trim(double trim) { instants_.set_trim(trim); }
    // Every clock before `clock` is known: render the samples no later edge can reach.
    void render_until(uint64_t clock);
    // The rendered stretch ends before `clock` (the input low from there on): render all of
    // it, the nearest whole number of samples to its length.
    void finish(uint64_t clock);

    bool begun() const { return begun_; }
    bool finished() const { return finished_; }
    uint64_t cursor() const { return cursor_; }

    // How many samples wait to be taken.
    size_t made() const { return samples_.size(); }
    // The samples made since the last call (moved out).
    std::vector<int16_t> take();
    // The same into `into`, whose room the renderer keeps for its next samples: no allocation
    // while the room lasts.
    void take(std::vector<int16_t> &into);

  private:
    void add_edge(uint64_t clock, double change);
    void emit_until(uint64_t sample);

    std::string error_;
    AddStepTaps add_step_taps_;
    SpeakerModel speaker_;
    ShapedRounding rounding_;
    bool begun_ = false;
    bool finished_ = false;
    bool high_ = false;
    uint64_t start_ = 0;  // the clock of sample 0
    SampleInstants instants_;
    uint64_t cursor_ = 0;  // every clock before it is known
    // Samples are counted from `half` before sample 0, so that an edge's first tap is never
    // below 0. next_: the next to emit; pending_[i] is sample base_ + i, what the edges so far
    // gave it beyond the naive step, and steps_[i] the naive step's change there.
    // pending_ in single precision: its entries are the sum of a few dozen table values at
    // most, whose rounding errors stay some 100 dB below a step of the 16-bit output.
    uint64_t next_ = 0;
    uint64_t base_ = 0;
    std::vector<float> pending_;
    std::vector<float> steps_;
    double level_ = 0;  // the naive step's level at the next sample
    std::vector<int16_t> samples_;
};

}  // namespace emulated::sound
