// The IBM PC's system control port 0x61 (the 8255 port B on the PC, a register on the AT):
// bit 0 gates timer counter 2, bit 1 passes counter 2's output to the speaker. The other bits
// (parity and channel checks, on the AT refresh and OUT2 status) read back as written here.
#pragma once

#include <cstdint>

namespace emulated
{

class SystemControlPort
{
  public:
    static constexpr uint8_t power_on_value = 0x0c;  // parity and I/O channel checks disabled

    void write(uint8_t value);
    uint8_t read() const;

    bool counter2_gate() const;    // bit 0
    bool speaker_enabled() const;  // bit 1

    // The speaker's input: counter 2's output AND bit 1.
    bool speaker_input(bool counter2_output) const;

  private:
    uint8_t value_ = power_on_value;
};

}  // namespace emulated
