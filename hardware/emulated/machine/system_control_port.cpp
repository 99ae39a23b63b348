/*
 * Holds one byte and tests its bits afresh at each query, so a write has no effect elsewhere until
 * a caller asks again.
 */
#include "machine/system_control_port.h"

namespace emulated
{

void SystemControlPort::write(uint8_t value)
{
    value_ = value;
}

uint8_t SystemControlPort::read() const
{
    return value_;
}

bool SystemControlPort::counter2_gate() const
{
    return value_ & 0x01;
}

bool SystemControlPort::speaker_enabled() const
{
    return value_ & 0x02;
}

bool SystemControlPort::speaker_input(bool counter2_output) const
{
    return counter2_output && speaker_enabled();
}

}  // namespace emulated
