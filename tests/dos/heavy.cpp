// HEAVY.EXE: a resident program for the DOSBox tests that makes the timer interrupt expensive,
// as a real BIOS handler or a resident driver that also hooks INT 8 would.
//
//   HEAVY [N [P]] hooks vector 8 with a handler that runs N passes of a LOOP instruction
//                 (default 200, at most 65,535) on every Pth interrupt (default 1: on every
//                 one, at most 65,535) before it jumps on to the handler it found, and stays
//                 resident; it prints "heavy chain of N passes" and, where P is above 1,
//                 " on 1 interrupt in P".
//
// It stays until DOSBox ends: nothing takes it off again, and several can be loaded one after
// another. bliptune must then measure the chain with it and refuse the rates that the chain
// leaves no room for: those whose average cost does not fit, and those whose single heavy call
// is longer than a sample period.

#include <stdint.h>
#include <stdio.h>

#include "hardware.h"

extern "C" {
extern uint16_t heavy_passes;
extern uint16_t heavy_period;
extern uint16_t heavy_countdown;
extern isr_pointer heavy_previous;
void heavy_entry();
extern char __paragraphs[];  // dos.ld: the program's memory from the PSP on, in paragraphs
}

// The handler: CX saved, the passes on the interrupt that ends the countdown, CX back, on to the
// previous handler with the stack as the interrupt left it. The countdown's DEC and the reload
// leave the flags to the IRET, which restores the interrupted code's own.
asm(R"(
    .code16
    .text
    .globl heavy_entry
heavy_entry:
    decw %cs:heavy_countdown
    jnz 2f
    pushw %cx
    movw %cs:heavy_period, %cx
    movw %cx, %cs:heavy_countdown
    movw %cs:heavy_passes, %cx
1:  loop 1b
    popw %cx
2:  ljmpw *%cs:heavy_previous

    .data
    .globl heavy_passes, heavy_period, heavy_countdown, heavy_previous
    .balign 4
heavy_previous:
    .long 0
heavy_passes:
    .word 0
heavy_period:
    .word 0
heavy_countdown:
    .word 0
    .code16gcc
)");

namespace
{

// A decimal number of 1 to 65,535, 0 for anything else.
unsigned long number(const char *text)
{
    unsigned long value = 0;
    const char *digit = text;
    for (; *digit >= '0' && *digit <= '9' && value <= 65535; digit++) {
        value = value * 10 + (unsigned long)(*digit - '0');
    }
    return *digit == '\0' && value <= 65535 ? value : 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    unsigned long passes = argc > 1 ? number(argv[1]) : 200;
    unsigned long period = argc > 2 ? number(argv[2]) : 1;
    if (passes == 0 || period == 0) {
        printf("HEAVY: N and P must be 1 to 65535\n");
        return 1;
    }
    heavy_passes = (uint16_t)passes;
    heavy_period = (uint16_t)period;
    heavy_countdown = (uint16_t)period;
    heavy_previous = getvect(8);
    setvect(8, isr_pointer{(uint16_t)(uintptr_t)heavy_entry, dos::our_segment()});
    if (period == 1) {
        printf("heavy chain of %lu passes\n", passes);
    } else {
        printf("heavy chain of %lu passes on 1 interrupt in %lu\n", passes, period);
    }
    fflush(stdout);

    // INT 21h function 31h, Terminate and Stay Resident: our whole block stays.
    dos::registers r;
    r.ax = 0x3100;
    r.dx = (uint16_t)(uintptr_t)__paragraphs;
    dos::int21(r);
    return 0;
}
