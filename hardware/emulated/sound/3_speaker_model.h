// The speaker's coupling capacitor: a one-pole high-pass of a few hertz. The PWM signal sits
// on a large DC level (the speaker input is high most of every sample period); a real speaker
// never reproduces that, and a capture that kept it would waste most of its 16 bits.
#pragma once

#include <cmath>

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

}  // namespace emulated::sound
