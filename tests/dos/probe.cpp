// PROBE.EXE: shows the machine state that bliptune must leave as it found it, for the DOSBox
// tests, which run it before and after the player in the same session:
//
//   vector 8 F000:FEA5            the handler on vector 8
//   port 61h bits 0-1: 0          timer channel 2's gate and the speaker enable
//   channel 0: mode 3, full count its mode (the 8254's read-back status) and its count: the
//                                 highest it read up to a reload, after a BIOS tick, rounded up
//                                 to a multiple of 256 ("count 16384"), "full count" for
//                                 65,536; or "channel 0: no ticks"
//
// "PROBE wait N" only waits N BIOS ticks (of about 55 ms) and prints nothing; "PROBE until
// NAME" waits, up to about 20 s, until a file NAME can be opened (ERRORLEVEL 1 if it never can).
//
// "PROBE break" plays DOS's part in a break, which DOSBox never does itself: between
// defer_break() and resume_break() it calls INT 23h as DOS does on finding a Ctrl-C, and
// prints break_requested() before and after ("break requested: 0", "... 1"). resume_break()
// must then end the program itself, with exit code 0 as DOS does on a break (it does not call
// the shell's INT 23h handler): the closing "went on" must not appear.
//
// "PROBE rate [N]" prints what highest_served_rate() finds ("served 19886 hz"), N times.
//
// "PROBE mask 1" masks interrupt request 0 at the interrupt controller, as a program that
// takes the timer for itself might, so that no timer interrupt arrives and the BIOS tick count
// stands still; "PROBE mask 0" lets it through again. Both print the mask bit as they found it
// ("IRQ 0 masked: 0"), which shows whether a program run in between left it alone.
//
// "PROBE clock" prints the BIOS time of day, its tick count and midnight flag ("ticks 1234
// midnight 0"); "PROBE clock N" sets the count to N and clears the flag first.
//
// "PROBE channel 2" puts timer channel 0 in mode 2 at the full count, as some BIOSes leave it;
// "PROBE channel 3" in mode 3, as the others (DOSBox's among them) leave it.
//
// "PROBE gate N" sets port 61h bit 0, timer channel 2's gate, to N, as a program that uses
// channel 2 for itself may leave it.
//
// "PROBE rtc" waits for the CMOS clock's second to change and prints that second, counted from
// midnight, and the BIOS tick count at that moment ("rtc 45296 ticks 824540"): the same pair
// later tells how far the BIOS time of day has drifted from the CMOS clock, to a tick. "PROBE
// pace S" counts the BIOS ticks over S seconds of the CMOS clock ("55 ticks in 3 s").

#include <stdint.h>
#include <stdio.h>

#include "hardware.h"

namespace
{

const uint16_t bios_data = 0x40;
const uint16_t tick_count = 0x6c;
const uint32_t patience = 2000000;  // counter reads; a tick comes after a few thousand

uint16_t ticks()
{
    return (uint16_t)(dos::far_read(bios_data, tick_count) |
                      dos::far_read(bios_data, tick_count + 1) << 8);
}

// Waits for the tick count to change; false if it does not within our patience.
bool next_tick()
{
    uint16_t before = ticks();
    for (uint32_t i = 0; i < patience; i++) {
        if (ticks() != before) {
            return true;
        }
    }
    return false;
}

uint16_t channel0_count()
{
    outportb(0x43, 0x00);  // latch channel 0's count
    uint8_t low = inportb(0x40);
    uint8_t high = inportb(0x40);
    return (uint16_t)(high << 8 | low);
}

char *hex4(char *out, uint16_t value)
{
    for (int shift = 12; shift >= 0; shift -= 4) {
        *out++ = "0123456789ABCDEF"[(value >> shift) & 0xf];
    }
    return out;
}

void show_vector8()
{
    isr_pointer vector = getvect(8);
    char text[10];
    char *end = hex4(text, vector.segment);
    *end++ = ':';
    *hex4(end, vector.offset) = '\0';
    printf("vector 8 %s\n", text);
}

void show_channel0()
{
    outportb(0x43, 0xe2);  // read-back: channel 0's status alone
    unsigned long mode = (inportb(0x40) >> 1) & 7;
    mode = mode >= 6 ? mode - 4 : mode;
    if (!next_tick()) {
        printf("channel 0: no ticks\n");
        return;
    }
    // From a reading to the reload after it, with interrupts off: a chain whose calls take most
    // of a period would leave the readings only its end, and the top of the count unseen. The
    // reload's interrupt, if it brings one, waits at the interrupt controller: no tick is lost.
    asm volatile("cli" : : : "memory");
    uint32_t last = channel0_count();
    uint32_t highest = last;
    for (uint32_t i = 0; i < patience; i++) {
        uint32_t count = channel0_count();
        highest = count > highest ? count : highest;
        if (count > last) {
            break;
        }
        last = count;
    }
    asm volatile("sti" : : : "memory");
    highest = (highest + 255) & ~255u;
    if (highest == 65536) {
        printf("channel 0: mode %lu, full count\n", mode);
    } else {
        printf("channel 0: mode %lu, count %lu\n", mode, (unsigned long)highest);
    }
}

// The CMOS clock's register, in BCD as the BIOS keeps it.
unsigned long cmos(uint8_t reg)
{
    outportb(0x70, reg);
    uint8_t bcd = inportb(0x71);
    return (unsigned long)(bcd >> 4) * 10 + (bcd & 0x0f);
}

unsigned long cmos_seconds()
{
    return cmos(4) * 3600 + cmos(2) * 60 + cmos(0);
}

// The moment the CMOS clock's second changes; its second then.
unsigned long next_second()
{
    unsigned long before = cmos_seconds();
    unsigned long now = before;
    for (uint32_t i = 0; i < 50 * patience && now == before; i++) {
        now = cmos_seconds();
    }
    return now;
}

unsigned long tick_count_now()
{
    asm volatile("cli" : : : "memory");
    unsigned long ticks = 0;
    for (uint32_t i = 0; i < 4; i++) {
        ticks |= (unsigned long)dos::far_read(bios_data, tick_count + i) << (8 * i);
    }
    asm volatile("sti" : : : "memory");
    return ticks;
}

unsigned long number(const char *text)
{
    unsigned long value = 0;
    for (const char *digit = text; *digit >= '0' && *digit <= '9'; digit++) {
        value = value * 10 + (unsigned long)(*digit - '0');
    }
    return value;
}

// The time of day is read and written with interrupts off, so that no tick comes between its
// bytes.
void time_of_day(int argc, char *argv[])
{
    asm volatile("cli" : : : "memory");
    if (argc == 3) {
        unsigned long ticks = number(argv[2]);
        for (uint32_t i = 0; i < 4; i++) {
            dos::far_write(bios_data, tick_count + i, (uint8_t)(ticks >> (8 * i)));
        }
        dos::far_write(bios_data, 0x70, 0);
    }
    unsigned long ticks = 0;
    for (uint32_t i = 0; i < 4; i++) {
        ticks |= (unsigned long)dos::far_read(bios_data, tick_count + i) << (8 * i);
    }
    unsigned long midnight = dos::far_read(bios_data, 0x70);
    asm volatile("sti" : : : "memory");
    printf("ticks %lu midnight %lu\n", ticks, midnight);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && argv[1][0] == 'w') {
        unsigned long wanted = number(argv[2]);
        for (unsigned long i = 0; i < wanted && next_tick(); i++) {
        }
        return 0;
    }
    if (argc == 3 && argv[1][0] == 'u') {
        for (int i = 0; i < 360 && next_tick(); i++) {
            if (FILE *file = open_file(argv[2], "rb")) {
                fclose(file);
                return 0;
            }
        }
        return 1;
    }
    if (argc >= 2 && argv[1][0] == 'r' && argv[1][1] == 'a') {
        unsigned long times = argc == 3 ? number(argv[2]) : 1;
        for (unsigned long i = 0; i < times; i++) {
            printf("served %lu hz\n", (unsigned long)highest_served_rate());
        }
        return 0;
    }
    if (argc == 3 && argv[1][0] == 'm') {
        uint8_t mask = inportb(0x21);
        printf("IRQ 0 masked: %lu\n", (unsigned long)(mask & 0x01));
        outportb(0x21, argv[2][0] == '1' ? (uint8_t)(mask | 0x01) : (uint8_t)(mask & 0xfe));
        return 0;
    }
    if (argc == 2 && argv[1][0] == 'r' && argv[1][1] == 't') {
        unsigned long second = next_second();
        printf("rtc %lu ticks %lu\n", second, tick_count_now());
        return 0;
    }
    if (argc == 3 && argv[1][0] == 'p') {
        unsigned long seconds = number(argv[2]);
        next_second();
        unsigned long from = tick_count_now();
        for (unsigned long s = 0; s < seconds; s++) {
            next_second();
        }
        printf("%lu ticks in %lu s\n", tick_count_now() - from, seconds);
        return 0;
    }
    if (argc == 3 && argv[1][0] == 'g') {
        uint8_t port = inportb(0x61);
        outportb(0x61, argv[2][0] == '1' ? (uint8_t)(port | 0x01) : (uint8_t)(port & 0xfe));
        return 0;
    }
    if (argc >= 2 && argv[1][0] == 'c' && argv[1][1] == 'l') {
        time_of_day(argc, argv);
        return 0;
    }
    if (argc == 3 && argv[1][0] == 'c') {
        outportb(0x43, argv[2][0] == '2' ? 0x34 : 0x36);
        outportb(0x40, 0);
        outportb(0x40, 0);
        return 0;
    }
    if (argc == 2 && argv[1][0] == 'b') {
        defer_break();
        printf("break requested: %lu\n", (unsigned long)break_requested());
        asm volatile("int $0x23");
        printf("break requested: %lu\n", (unsigned long)break_requested());
        resume_break();
        printf("went on\n");
        return 0;
    }
    show_vector8();
    printf("port 61h bits 0-1: %lu\n", (unsigned long)(inportb(0x61) & 0x03));
    show_channel0();
    return 0;
}
