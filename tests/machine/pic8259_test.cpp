// The 8259A as the PC's BIOS left it, seen through IR0.
#include <gtest/gtest.h>

#include "machine/pic8259.h"

using emulated::Pic8259;

namespace
{

TEST(Pic8259, DeliversIrq0OnlyWhileNotInService)
{
    Pic8259 pic;
    EXPECT_EQ(pic.mask(), 0xb8);
    EXPECT_TRUE(pic.request_irq0());
    EXPECT_TRUE(pic.irq0_in_service());
    EXPECT_FALSE(pic.irq0_requested());

    // A second edge before the EOI stays in the request register.
    EXPECT_FALSE(pic.request_irq0());
    EXPECT_TRUE(pic.irq0_requested());

    pic.write(0, 0x20);
    EXPECT_FALSE(pic.irq0_in_service());
    EXPECT_TRUE(pic.request_irq0());
    EXPECT_FALSE(pic.irq0_requested());
}

TEST(Pic8259, OnlyEoisForIrq0EndItsService)
{
    struct Case {
        uint8_t command;
        bool ends_service;
    };
    const Case cases[] = {
        {0x20, true},   // non-specific EOI
        {0x60, true},   // specific EOI, level 0
        {0x61, false},  // specific EOI, level 1
        {0x67, false},  // specific EOI, level 7
        {0xa0, true},   // rotate on non-specific EOI
        {0xe0, true},   // rotate on specific EOI, level 0
        {0xe3, false},  // rotate on specific EOI, level 3
        {0x40, false},  // no operation
        {0xc0, false},  // set priority
        {0x80, false},  // rotate in automatic EOI mode
        {0x0a, false},  // OCW3
        {0x0b, false},  // OCW3
    };
    for (const Case &c : cases) {
        Pic8259 pic;
        ASSERT_TRUE(pic.request_irq0());
        pic.write(0, c.command);
        EXPECT_EQ(!pic.irq0_in_service(), c.ends_service) << std::hex << int(c.command);
        EXPECT_EQ(pic.request_irq0(), c.ends_service) << std::hex << int(c.command);
    }
}

TEST(Pic8259, MaskHoldsIrq0InTheRequestRegister)
{
    Pic8259 pic;
    pic.write(1, 0xb9);
    EXPECT_EQ(pic.read(1), 0xb9);
    EXPECT_EQ(pic.mask(), 0xb9);
    EXPECT_FALSE(pic.request_irq0());
    EXPECT_TRUE(pic.irq0_requested());
    EXPECT_FALSE(pic.irq0_in_service());

    pic.write(1, 0xfe);  // every other level masked: IRQ0 open
    EXPECT_TRUE(pic.request_irq0());
}

TEST(Pic8259, Ocw3SelectsTheRegisterThatPort20Reads)
{
    Pic8259 pic;
    EXPECT_EQ(pic.read(0), 0x00);  // request register after power-on
    ASSERT_TRUE(pic.request_irq0());
    ASSERT_FALSE(pic.request_irq0());  // in service and requested again
    pic.write(0, 0x0a);
    EXPECT_EQ(pic.read(0), 0x01);
    pic.write(0, 0x0b);
    EXPECT_EQ(pic.read(0), 0x01);
    pic.write(0, 0x20);
    EXPECT_EQ(pic.read(0), 0x00);  // still the in-service register
    pic.write(0, 0x08);            // OCW3 without RR: the choice stays
    EXPECT_EQ(pic.read(0), 0x00);
    pic.write(0, 0x0a);
    EXPECT_EQ(pic.read(0), 0x01);
}

TEST(Pic8259, Icw1TakesTheWordsItAnnouncesAndClearsTheMask)
{
    struct Case {
        uint8_t icw1;
        int words;  // ICW2 .. ICW4 that follow on port 0x21
    };
    const Case cases[] = {
        {0x11, 3},  // cascaded, ICW4 needed: ICW2, ICW3, ICW4
        {0x10, 2},  // cascaded: ICW2, ICW3
        {0x13, 2},  // single, ICW4 needed: ICW2, ICW4
        {0x12, 1},  // single: ICW2
    };
    for (const Case &c : cases) {
        Pic8259 pic;
        ASSERT_TRUE(pic.request_irq0());
        pic.write(0, 0x0b);  // reads on the in-service register, which holds IR0
        pic.write(0, c.icw1);
        EXPECT_EQ(pic.mask(), 0x00) << std::hex << int(c.icw1);
        for (int i = 0; i < c.words; ++i) {
            pic.write(1, 0x08);
            EXPECT_EQ(pic.mask(), 0x00) << std::hex << int(c.icw1) << " word " << i;
        }
        pic.write(1, 0x5a);  // OCW1
        EXPECT_EQ(pic.mask(), 0x5a) << std::hex << int(c.icw1);
        EXPECT_EQ(pic.read(0), 0x00) << "reads are back on the request register";
    }
}

}  // namespace
