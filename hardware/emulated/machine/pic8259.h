// Intel 8259A programmable interrupt controller, only as far as IRQ0 needs it: the PC's BIOS
// has set it up with vectors 8 to 15, edge triggered, non-specific EOI. Port 0x20 takes the
// EOI (and other OCW2/OCW3/ICW1 commands, decoded and ignored unless they concern IRQ0), port
// 0x21 the interrupt mask register (OCW1).
#pragma once

#include <cstdint>

namespace emulated
{

class Pic8259
{
  public:
    static constexpr uint8_t irq0_vector = 8;

    // port is 0 or 1 (0x20 or 0x21 less 0x20).
    void write(unsigned port, uint8_t value);
    uint8_t read(unsigned port) const;

    // A rising edge on IR0: latched in the request register. Returns true when it is delivered
    // at once, that is when IRQ0 is neither masked nor in service; it is then in service until
    // a non-specific EOI, and no further IRQ0 is delivered meanwhile.
    bool request_irq0();

    bool irq0_in_service() const;
    bool irq0_requested() const;
    uint8_t mask() const;

  private:
    uint8_t request_ = 0;     // IRR: only bit 0 is ever set
    uint8_t in_service_ = 0;  // ISR: only bit 0 is ever set
    uint8_t mask_ = 0xb8;     // IMR as the BIOS leaves it: timer, keyboard, cascade, diskette open
    bool read_in_service_ = false;  // OCW3's choice for reads of port 0x20
    // Initialization words still expected on port 0x21 after an ICW1, in order.
    bool expect_icw2_ = false;
    bool expect_icw3_ = false;
    bool expect_icw4_ = false;
};

}  // namespace emulated
