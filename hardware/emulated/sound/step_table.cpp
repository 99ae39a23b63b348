// The band-limited step's table, computed from its definition: by the build, which writes it
// into the program (make_step_table.cpp), and by the renderer's test, which compares the two.
#include <cmath>

#include "sound/renderer.h"

namespace emulated::sound
{

namespace
{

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

}  // namespace

// The table of the step of a signal that holds one value per PIT clock, rather than of a
// continuous step. Summed over the clocks from the edge's on, the kernel gives, to the accuracy
// of a 16-bit output and more (the next term is 1e-7 at 20 kHz), the continuous step half a
// clock earlier less 1/24 of the kernel's derivative in clocks: the sum lags the integral by
// half a clock and lifts the top of the band by (x / sin x, x = pi f / 1,193,180), 4.6e-4 at
// 20 kHz, which alone would limit the sound to 67 dB of the signal's.
void compute_step_table(StepTable &table)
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

}  // namespace emulated::sound
