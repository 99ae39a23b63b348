#include "sound/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emulated::sound
{

namespace
{

// Four floats as one vector (GCC's vector extension): sums in a fixed order, the same on every
// run, which the compiler would not vectorize by itself.
using Lanes = float __attribute__((vector_size(16)));
constexpr int lanes = 4;

Lanes load(const float *from)
{
    Lanes value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

void store(float *to, Lanes value)
{
    std::memcpy(to, &value, sizeof value);
}

// Eight taps at a time where the CPU has AVX (nearly every x86-64 made since 2011): this loop
// is half the renderer's work.
#if defined(__x86_64__)
// AVX alone, not FMA: a fused multiply-add would round once where the four-wide loop rounds
// twice.
using WideLanes = float __attribute__((vector_size(32)));
constexpr int wide_lanes = 8;
static_assert(StepTable::taps % wide_lanes == 0);

__attribute__((target("avx"))) WideLanes load_wide(const float *from)
{
    WideLanes value;
    std::memcpy(&value, from, sizeof value);
    return value;
}

__attribute__((target("avx"))) void add_step_taps_eight_wide(float *into, const float *row,
                                                             const float *next_row, float from_row,
                                                             float from_next)
{
    for (int k = 0; k < StepTable::taps; k += wide_lanes) {
        WideLanes sum = load_wide(into + k) +
                        (from_row * load_wide(row + k) + from_next * load_wide(next_row + k));
        std::memcpy(into + k, &sum, sizeof sum);
    }
}
#endif

// The samples that the edges may still add to, from the next one to emit on: one edge's taps
// and well more, so that the buffer is moved up only once in a while.
constexpr size_t pending_room = 4096;

}  // namespace

void add_step_taps_four_wide(float *into, const float *row, const float *next_row, float from_row,
                             float from_next)
{
    for (int k = 0; k < StepTable::taps; k += lanes) {
        store(into + k,
              load(into + k) + (from_row * load(row + k) + from_next * load(next_row + k)));
    }
}

AddStepTaps widest_add_step_taps()
{
#if defined(__x86_64__)
    __builtin_cpu_init();  // a renderer may be made before the constructors that would run it
    if (__builtin_cpu_supports("avx")) {
        return add_step_taps_eight_wide;
    }
#endif
    return add_step_taps_four_wide;
}

// Computed when the program is built (make_step_table): some ten million instructions that
// every run with sound would otherwise spend before its first sample, and 130 KB of memory
// that it would write. The program's own pages hold it, read only.
extern const StepTable built_step_table;

const StepTable &step_table()
{
    return built_step_table;
}

ShapedRounding::ShapedRounding()
{
    // The weighting's autocorrelation, then Levinson's recursion for the filter.
    double top = band_top_hz / output_hz;
    double r[order + 1];
    for (int k = 0; k <= order; k++) {
        auto area = [k](double from, double to) {
            return k == 0 ? to - from
                          : (std::sin(2 * M_PI * to * k) - std::sin(2 * M_PI * from * k)) /
                                (2 * M_PI * k);
        };
        r[k] = area(0, top) + weight_above * area(top, 0.5);
    }
    double a[order + 1] = {1.0};
    double error = r[0];
    for (int i = 1; i <= order; i++) {
        double sum = r[i];
        for (int j = 1; j < i; j++) {
            sum += a[j] * r[i - j];
        }
        double reflection = -sum / error;
        double previous[order + 1];
        std::copy(a, a + order + 1, previous);
        for (int j = 1; j < i; j++) {
            a[j] = previous[j] + reflection * previous[i - j];
        }
        a[i] = reflection;
        error *= 1 - reflection * reflection;
    }
    for (int k = 0; k < order; k++) {
        reversed_[order - 1 - k] = static_cast<float>(a[k + 1]);
    }
    last_tap_ = a[1];
}

int16_t ShapedRounding::operator()(double value)
{
    // Each sample waits for the last one's error, so that error's term is added last, on its
    // own, in double precision: everything else is summed meanwhile. The errors before it were
    // stored some samples ago, when a vector load over them no longer waits for their stores.
    constexpr int recent = 4;
    static_assert((order - recent) % lanes == 0);
    const float *past = errors_ + next_ - order;
    Lanes sum = {};
    for (int k = 0; k < order - recent; k += lanes) {
        sum += load(reversed_ + k) * load(past + k);
    }
    float older = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (int k = order - recent; k < order - 1; k++) {
        older += reversed_[k] * past[k];
    }
    double wanted = (value * 32767.0 + static_cast<double>(older)) + last_tap_ * last_error_;
    // To nearest, ties to even, as std::nearbyint but without its call: adding and taking away
    // 1.5 * 2^52 leaves no bits below the point.
    constexpr double shifter = 6755399441055744.0;
    double rounded = std::clamp((wanted + shifter) - shifter, -32767.0, 32767.0);
    // Held within a step: a clipped sample must not feed its whole excess back.
    last_error_ = std::clamp(rounded - wanted, -1.0, 1.0);
    errors_[next_] = static_cast<float>(last_error_);
    next_++;
    if (next_ == room + order) {
        std::copy(errors_ + room, errors_ + room + order, errors_);
        next_ = order;
    }
    return static_cast<int16_t>(rounded);
}

void SampleInstants::begin(uint64_t clock)
{
    base_ = clock;
    sample_ = 0;
    instant_ = 0;
    asked_ = clock;
    after_ = 0;
}

void SampleInstants::set_trim(double trim)
{
    // Far beyond any sound card's clock, and it keeps the period well within its bits.
    trim = std::clamp(trim, -0.01, 0.01);
    period_ =
        static_cast<uint64_t>(std::llround(static_cast<double>(untrimmed_period) * (1.0 + trim)));
}

uint64_t SampleInstants::nearest_sample(uint64_t clock) const
{
    // From the sample last reached, forwards or backwards at the current period: half a period
    // and more rounds up, as (clocks * 48,000 + 596,590) / 1,193,180 does untrimmed.
    __int128 from = (static_cast<__int128>(clock) - static_cast<__int128>(base_)) *
                        static_cast<__int128>(units_per_clock) -
                    static_cast<__int128>(instant_);
    __int128 twice = 2 * from + static_cast<__int128>(period_);
    __int128 periods = 2 * static_cast<__int128>(period_);
    __int128 steps = twice / periods - (twice % periods < 0 ? 1 : 0);  // rounded down
    __int128 sample = static_cast<__int128>(sample_) + steps;
    return sample > 0 ? static_cast<uint64_t>(sample) : 0;
}

void SampleInstants::move_to(uint64_t clock)
{
    // Units from the base stay far within 64 bits: the base moves up every 2^36 clocks (16
    // hours) to the clock asked for last, which lies below this one and at or below the
    // sample's instant (the sample's own whole clocks may lie beyond this clock).
    constexpr uint64_t base_moves_after = uint64_t{1} << 36;
    if (clock - base_ >= base_moves_after) {
        uint64_t whole = asked_ - base_;
        base_ += whole;
        instant_ -= whole * units_per_clock;
    }
    uint64_t target = (clock - base_) * units_per_clock;
    constexpr uint64_t long_stretch = 8;  // periods
    if (target > instant_ + long_stretch * period_) {
        uint64_t samples = (target - instant_ + period_ - 1) / period_;
        sample_ += samples;
        instant_ += samples * period_;
    }
    while (instant_ < target) {
        sample_++;
        instant_ += period_;
    }
    asked_ = clock;
    after_ = instant_ - target;
}

Renderer::Renderer(SpeakerKind speaker)
    : add_step_taps_(widest_add_step_taps()), speaker_(speaker, output_hz), pending_(pending_room),
      steps_(pending_room)
{
    step_table();
    samples_.reserve(samples_room);
}

void Renderer::begin(uint64_t clock, bool high)
{
    if (begun_) {
        return;
    }
    begun_ = true;
    start_ = clock;
    instants_.begin(clock);
    cursor_ = clock;
    next_ = StepTable::half;
    base_ = 0;
    high_ = false;
    set_level(clock, high);
}

void Renderer::set_level(uint64_t clock, bool high)
{
    if (!begun_ || finished_) {
        high_ = high;
        return;
    }
    render_until(clock);
    if (high != high_) {
        add_edge(std::max(clock, cursor_), high ? 1.0 : -1.0);
        high_ = high;
    }
}

void Renderer::render_until(uint64_t clock)
{
    if (!begun_ || finished_ || clock <= cursor_) {
        return;
    }
    cursor_ = clock;
    // An edge at `clock` or later reaches no sample (counted from `half` before sample 0)
    // below the first one at or after it.
    uint64_t after_units = 0;
    emit_until(instants_.first_at_or_after(clock, after_units));
}

void Renderer::finish(uint64_t clock)
{
    if (finished_) {
        return;
    }
    if (begun_) {
        set_level(clock, false);
        uint64_t count = instants_.nearest_sample(std::max(clock, start_));
        emit_until(count + StepTable::half);
    }
    finished_ = true;
}

std::vector<int16_t> Renderer::take()
{
    std::vector<int16_t> taken;
    taken.swap(samples_);
    return taken;
}

void Renderer::take(std::vector<int16_t> &into)
{
    into.clear();
    into.swap(samples_);
}

void Renderer::add_edge(uint64_t clock, double change)
{
    const StepTable &table = step_table();
    uint64_t phase = 0;  // in [0, period)
    uint64_t first = instants_.first_at_or_after(clock, phase);
    double position =
        static_cast<double>(phase) * StepTable::phases / static_cast<double>(instants_.period());
    int row = std::min(static_cast<int>(position), StepTable::phases - 1);
    double fraction = position - row;

    // The edge's taps reach samples first to first + taps - 1 (counted from `half` before
    // sample 0), and its naive step begins at first + half.
    if (first + StepTable::taps - base_ > pending_room) {
        size_t kept = pending_room - (next_ - base_);
        std::memmove(pending_.data(), pending_.data() + (next_ - base_), kept * sizeof(float));
        std::memmove(steps_.data(), steps_.data() + (next_ - base_), kept * sizeof(float));
        std::fill(pending_.begin() + static_cast<long>(kept), pending_.end(), 0.0f);
        std::fill(steps_.begin() + static_cast<long>(kept), steps_.end(), 0.0f);
        base_ = next_;
    }
    // In single precision: the interpolation between the rows is the edge's whole cost.
    float *into = pending_.data() + (first - base_);
    add_step_taps_(into, table.value[row], table.value[row + 1],
                   static_cast<float>(change * (1.0 - fraction)),
                   static_cast<float>(change * fraction));
    // Taps before the start (the start's own edge) are no part of the sound.
    if (first < next_) {
        std::fill(into, pending_.data() + (next_ - base_), 0.0f);
    }
    if (first + StepTable::half >= next_) {
        steps_[first + StepTable::half - base_] += static_cast<float>(change);
    }
}

void Renderer::emit_until(uint64_t sample)
{
    while (next_ < sample) {
        if (next_ - base_ == pending_room) {
            base_ = next_;  // nothing lies beyond the room: every later entry is still 0
        }
        size_t i = next_ - base_;
        level_ += steps_[i];
        double input = level_ + static_cast<double>(pending_[i]);
        pending_[i] = 0;
        steps_[i] = 0;
        samples_.push_back(rounding_(high_level_gain * speaker_(input)));
        next_++;
    }
}

}  // namespace emulated::sound
