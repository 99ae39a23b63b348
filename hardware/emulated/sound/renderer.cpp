#include "sound/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace emulated::sound
{

namespace
{

// 1,193,180 / 48,000 in lowest terms: sample j lies j * 59,659 / 2,400 clocks after the start,
// and the instants' fractional clocks repeat every 2,400 samples.
constexpr uint64_t clocks_per_cycle = 59659;
constexpr uint64_t samples_per_cycle = 2400;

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

// The samples that the edges may still add to, from the next one to emit on: one edge's taps
// and well more, so that the buffer is moved up only once in a while.
constexpr size_t pending_room = 4096;

// I0 by its power series, sum over k of (x^2 / 4)^k / (k!)^2: 24 terms reach far below what
// the table keeps (1e-13 at the window's largest argument, 12.3), in two Horner chains side by
// side, the even terms and the odd.
class BesselI0
{
  public:
    BesselI0()
    {
        double c = 1.0;  // 1 / (k!)^2
        for (int k = 0; k < half_terms; k++) {
            even_[k] = c;
            c /= static_cast<double>(2 * k + 1) * (2 * k + 1);
            odd_[k] = c;
            c /= static_cast<double>(2 * k + 2) * (2 * k + 2);
        }
    }
    double operator()(double x) const
    {
        double q = x * x / 4.0;
        double q2 = q * q;
        double even = even_[half_terms - 1];
        double odd = odd_[half_terms - 1];
        for (int k = half_terms - 2; k >= 0; k--) {
            even = even * q2 + even_[k];
            odd = odd * q2 + odd_[k];
        }
        return even + q * odd;
    }

  private:
    static constexpr int half_terms = 12;
    double even_[half_terms] = {};
    double odd_[half_terms] = {};
};

// The low-pass's impulse response, time in sample periods: a sinc with its cutoff at 24 kHz
// under a Kaiser window of `half` samples either side. The Kaiser window trades main-lobe width
// against side lobes by one parameter; with beta for 120 dB and 64 samples, the response is flat
// within 1e-6 to 21 kHz and 120 dB down from 27 kHz.
class Kernel
{
  public:
    Kernel() : beta_(0.1102 * (StepTable::stopband_db - 8.7)), scale_(1.0 / i0_(beta_)) {}

    double operator()(double v) const
    {
        double r = v / StepTable::half;
        if (r <= -1.0 || r >= 1.0) {
            return 0.0;
        }
        double sinc = v == 0.0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v);
        return sinc * i0_(beta_ * std::sqrt(1.0 - r * r)) * scale_;
    }

  private:
    BesselI0 i0_;
    double beta_;
    double scale_;
};

// The table of the step of a signal that holds one value per PIT clock, rather than of a
// continuous step. Summed over the clocks from the edge's on, the kernel gives, to the accuracy
// of a 16-bit output and more (the next term is 1e-7 at 20 kHz), the continuous step half a
// clock earlier less 1/24 of the kernel's derivative in clocks: the sum lags the integral by
// half a clock and lifts the top of the band by (x / sin x, x = pi f / 1,193,180), 4.6e-4 at
// 20 kHz, which alone would limit the sound to 67 dB of the signal's.
void fill(StepTable &table)
{
    constexpr int half = StepTable::half;
    constexpr int phases = StepTable::phases;
    constexpr double clocks_per_sample = static_cast<double>(clocks_per_cycle) / samples_per_cycle;
    const double shift = 0.5 / clocks_per_sample;
    const double lift = 1.0 / (24.0 * clocks_per_sample * clocks_per_sample);
    Kernel kernel;

    // The kernel's area, by the trapezoid rule, which for a smooth function that fades to
    // nothing at both ends is exact far below what matters here.
    double area = 0;
    constexpr int area_steps = 64;
    for (int n = -half * area_steps; n <= half * area_steps; n++) {
        area += kernel(static_cast<double>(n) / area_steps);
    }
    area /= area_steps;

    // The step along a grid of 1/phases of a sample, from one sample before the window, step
    // by step by the four-point rule (exact for cubics); row p of tap k lies at
    // (k + 1) * phases + p along it.
    const double step = 1.0 / phases;
    const double from = -half - 1 + shift;
    auto point = [&](int n) { return kernel(from + n * step); };
    double integral = 0;
    double f[4] = {point(-1), point(0), point(1), point(2)};  // at n - 1 to n + 2
    const int last = (2 * half + 2) * phases;
    for (int n = 0; n <= last; n++) {
        int k = n / phases - 1;
        int p = n % phases;
        auto store = [&](int tap, int row) {
            double derivative = (f[2] - f[0]) / (2 * step);
            double value = (integral - lift * derivative) / area - (tap >= half ? 1.0 : 0.0);
            table.value[row][tap] = static_cast<float>(value);
        };
        if (k >= 0 && k < StepTable::taps) {
            store(k, p);
        }
        if (p == 0 && k >= 1 && k <= StepTable::taps) {
            store(k - 1, phases);  // the row past the last, for the interpolation
        }
        integral += step / 24 * (13 * (f[1] + f[2]) - f[0] - f[3]);
        f[0] = f[1];
        f[1] = f[2];
        f[2] = f[3];
        f[3] = point(n + 3);
    }
}

}  // namespace

const StepTable &step_table()
{
    // In static storage, built in place once: no allocation, and no copy of it on any stack.
    struct Built : StepTable {
        Built() { fill(*this); }
    };
    static const Built table;
    return table;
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
}

int16_t ShapedRounding::operator()(double value)
{
    // The last few errors were stored moments ago: a vector load over them would wait for
    // the stores to reach the cache (the processor forwards a store only to a load of its own
    // size), so they are taken one by one and the older ones as vectors.
    constexpr int recent = 4;
    static_assert((order - recent) % lanes == 0);
    const float *past = errors_ + next_ - order;
    Lanes sum = {};
    for (int k = 0; k < order - recent; k += lanes) {
        sum += load(reversed_ + k) * load(past + k);
    }
    float older = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    float newer = 0;
    for (int k = order - recent; k < order; k++) {
        newer += reversed_[k] * past[k];
    }
    double wanted = value * 32767.0 + static_cast<double>(older + newer);
    // To nearest, ties to even, as std::nearbyint but without its call: adding and taking away
    // 1.5 * 2^52 leaves no bits below the point.
    constexpr double shifter = 6755399441055744.0;
    double rounded = std::clamp((wanted + shifter) - shifter, -32767.0, 32767.0);
    // Held within a step: a clipped sample must not feed its whole excess back.
    errors_[next_] = static_cast<float>(std::clamp(rounded - wanted, -1.0, 1.0));
    next_++;
    if (next_ == room + order) {
        std::copy(errors_ + room, errors_ + room + order, errors_);
        next_ = order;
    }
    return static_cast<int16_t>(rounded);
}

Renderer::Renderer(SpeakerKind speaker)
    : speaker_(speaker, output_hz), pending_(pending_room), steps_(pending_room)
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
    uint64_t scaled = (clock - start_) * samples_per_cycle;
    emit_until((scaled + clocks_per_cycle - 1) / clocks_per_cycle);
}

void Renderer::finish(uint64_t clock)
{
    if (finished_) {
        return;
    }
    if (begun_) {
        set_level(clock, false);
        uint64_t clocks = std::max(clock, start_) - start_;
        uint64_t count = (clocks * output_hz + clocks_per_second / 2) / clocks_per_second;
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
    uint64_t scaled = (clock - start_) * samples_per_cycle;
    uint64_t first = (scaled + clocks_per_cycle - 1) / clocks_per_cycle;
    uint64_t phase = first * clocks_per_cycle - scaled;  // in [0, clocks_per_cycle)
    double position = static_cast<double>(phase) * StepTable::phases / clocks_per_cycle;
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
    // In single precision, four taps at a time: the interpolation between the rows is the
    // edge's whole cost.
    float *into = pending_.data() + (first - base_);
    const float *value = table.value[row];
    const float *next = table.value[row + 1];
    const auto from_row = static_cast<float>(change * (1.0 - fraction));
    const auto from_next = static_cast<float>(change * fraction);
    for (int k = 0; k < StepTable::taps; k += lanes) {
        store(into + k, load(into + k) + (from_row * load(value + k) + from_next * load(next + k)));
    }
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
