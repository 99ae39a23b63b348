// Intel 8259A, reduced to IR0. Commands on port 0x20 are told apart as the data sheet does: bit 4
// set is ICW1, else bit 3 set is OCW3, else OCW2.
#include "machine/pic8259.h"

namespace emulated
{

void Pic8259::write(unsigned port, uint8_t value)
{
    if (port == 0) {
        if (value & 0x10) {
            // ICW1: ICW2 always follows, ICW3 only when cascaded (SNGL clear), ICW4 when IC4 set.
            // Initialization clears the mask and sets reads back to the request register.
            expect_icw2_ = true;
            expect_icw3_ = !(value & 0x02);
            expect_icw4_ = value & 0x01;
            mask_ = 0;
            read_in_service_ = false;
        } else if (value & 0x08) {
            // OCW3: with RR set, RIS picks the register that port 0x20 reads.
            if (value & 0x02) {
                read_in_service_ = value & 0x01;
            }
        } else if (value & 0x20) {
            // OCW2 with EOI set: non-specific (with or without rotation) ends the highest level
            // in service, which can only be IR0 here; specific ends the level in bits 2-0.
            bool specific = value & 0x40;
            if (!specific || (value & 0x07) == 0) {
                in_service_ &= ~1u;
            }
        }
        return;
    }
    if (expect_icw2_) {
        expect_icw2_ = false;  // the vector base: the PC's is 8, and we keep it
    } else if (expect_icw3_) {
        expect_icw3_ = false;
    } else if (expect_icw4_) {
        expect_icw4_ = false;
    } else {
        mask_ = value;  // OCW1
    }
}

uint8_t Pic8259::read(unsigned port) const
{
    if (port == 0) {
        return read_in_service_ ? in_service_ : request_;
    }
    return mask_;
}

bool Pic8259::request_irq0()
{
    request_ |= 1;
    if ((mask_ & 1) || (in_service_ & 1)) {
        return false;
    }
    request_ &= ~1u;
    in_service_ |= 1;
    return true;
}

bool Pic8259::irq0_in_service() const
{
    return in_service_ & 1;
}

bool Pic8259::irq0_requested() const
{
    return request_ & 1;
}

uint8_t Pic8259::mask() const
{
    return mask_;
}

}  // namespace emulated
