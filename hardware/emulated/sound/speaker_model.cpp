#include "sound/speaker_model.h"

namespace emulated::sound
{

namespace
{

// Analog prototypes with the corner at 1 rad/s, through s = (z - 1) / (K (z + 1)), K = tan(pi
// fc / rate): the digital corner lands exactly on fc.
double warped(double hz, double rate_hz)
{
    return std::tan(M_PI * hz / rate_hz);
}

Biquad first_order_high_pass(double hz, double rate_hz)
{
    double k = warped(hz, rate_hz);
    Biquad section;
    section.b0 = 1.0 / (1.0 + k);
    section.b1 = -section.b0;
    section.a1 = (k - 1.0) / (k + 1.0);
    return section;
}

// s^2 / (s^2 + s / q + 1) or 1 / (s^2 + s / q + 1).
Biquad second_order(double hz, double q, bool high_pass, double rate_hz)
{
    double k = warped(hz, rate_hz);
    double norm = 1.0 / (1.0 + k / q + k * k);
    Biquad section;
    double b = high_pass ? 1.0 : k * k;
    section.b0 = b * norm;
    section.b1 = (high_pass ? -2.0 : 2.0) * b * norm;
    section.b2 = b * norm;
    section.a1 = 2.0 * (k * k - 1.0) * norm;
    section.a2 = (1.0 - k / q + k * k) * norm;
    return section;
}

}  // namespace

double pc_case_response(double hz, double rate_hz)
{
    double t = warped(hz, rate_hz);
    double high = warped(PcCase::high_pass_hz, rate_hz) / t;
    double low = t / warped(PcCase::low_pass_hz, rate_hz);
    return 1.0 / std::sqrt(1.0 + std::pow(high, 2 * PcCase::high_pass_order)) /
           std::sqrt(1.0 + std::pow(low, 2 * PcCase::low_pass_order));
}

SpeakerModel::SpeakerModel(SpeakerKind kind, double rate_hz) : kind_(kind), dc_blocker_(rate_hz)
{
    // Third-order Butterworth: (s + 1)(s^2 + s + 1); second-order: q = 1 / sqrt(2).
    case_[0] = first_order_high_pass(PcCase::high_pass_hz, rate_hz);
    case_[1] = second_order(PcCase::high_pass_hz, 1.0, true, rate_hz);
    case_[2] = second_order(PcCase::low_pass_hz, M_SQRT1_2, false, rate_hz);
}

}  // namespace emulated::sound
