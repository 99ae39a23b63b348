// What a listener hears of the speaker input, at 48 kHz: the renderer gives the exact speaker
// input, band-limited; this stage turns it into sound.
//
// Always: the speaker's coupling capacitor, a one-pole high-pass of a few hertz. The PWM signal
// sits on a large DC level (the speaker input is high most of every sample period); a real
// speaker never reproduces that, and a capture that kept it would waste most of its 16 bits.
//
// The `pc` model adds the small speaker in its case: a cone of a few centimetres in a box with
// no baffle gives next to nothing below a hundred hertz and little above a few kilohertz.
// Modelled as a third-order Butterworth high-pass at 120 Hz and a second-order Butterworth
// low-pass at 4.8 kHz, the values that emulators take for a PC's speaker, each made digital by
// the bilinear transform with its corner kept in place. Its magnitude is pc_case_response().
#pragma once

#include <cmath>
#include <cstdint>

namespace emulated::sound
{

class DcBlocker
{
  public:
    static constexpr double corner_hz = 5.0;

    explicit DcBlocker(double rate_hz) : pole_(std::exp(-2.0 * M_PI * corner_hz / rate_hz)) {}

    // Starts from rest: the input has been at 0 forever.
    double operator()(double input)
    {
        double output = input - previous_input_ + pole_ * previous_output_;
        previous_input_ = input;
        previous_output_ = output;
        return output;
    }

    double pole() const { return pole_; }

  private:
    double pole_;
    double previous_input_ = 0.0;
    double previous_output_ = 0.0;
};

// One second-order section, direct form I, from rest. A first-order section has b2 = a2 = 0.
struct Biquad {
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x)
    {
        double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

enum class SpeakerKind : uint8_t {
    exact,  // the speaker input itself (behind the coupling capacitor)
    pc,     // through a PC's small speaker in its case
};

struct PcCase {
    static constexpr double high_pass_hz = 120.0;
    static constexpr int high_pass_order = 3;
    static constexpr double low_pass_hz = 4800.0;
    static constexpr int low_pass_order = 2;
};

// |H(f)| of the pc model at rate_hz, coupling capacitor left out:
//   1 / sqrt(1 + (th / t)^6) / sqrt(1 + (t / tl)^4),
//   t = tan(pi f / rate), th = tan(pi 120 / rate), tl = tan(pi 4800 / rate).
double pc_case_response(double hz, double rate_hz);

class SpeakerModel
{
  public:
    SpeakerModel(SpeakerKind kind, double rate_hz);

    // One sample of the exact, band-limited speaker input (0: low, 1: high) in, one sample of
    // sound out, in the same units.
    double operator()(double input)
    {
        double sound = dc_blocker_(input);
        if (kind_ == SpeakerKind::pc) {
            for (Biquad &section : case_) {
                sound = section(sound);
            }
        }
        return sound;
    }

    SpeakerKind kind() const { return kind_; }

  private:
    SpeakerKind kind_;
    DcBlocker dc_blocker_;
    Biquad case_[3];  // high-pass: first and second order; low-pass: second order
};

}  // namespace emulated::sound
