// HEAVY.EXE: a resident program for the DOSBox tests that makes the timer interrupt expensive,
// as a real BIOS handler or a resident driver that also hooks INT 8 would.
//
//   HEAVY [N [P [M]]] hooks vector 8 with a handler that runs N passes of a LOOP instruction
//                 (default 200, at most 65,535) on every Pth interrupt (default 1: on every
//                 one, at most 65,535), and with M only while timer channel 0 runs in mode M,
//                 before it jumps on to the handler it found, and stays resident; it prints
//                 "heavy chain of N passes" and, where P is above 1, " on 1 interrupt in P",
//                 with M " in mode M".
//
// It stays until DOSBox ends: nothing takes it off again, and several can be loaded one after
// another. bliptune must then measure the chain with it and refuse the rates that the chain
// leaves no room for: those whose average cost does not fit, and those whose single heavy call
// is longer than a sample period. With M = 2, calls longer than the full count come in the
// check's windows alone (mode 2), not at the BIOS's rate (mode 3), where DOS would get no time.

#include <stdint.h>
#include <stdio.h>

#include "fixture_number.h"
#include "hardware.h"

extern "C" {
extern uint16_t heavy_passes;
extern uint16_t heavy_period;
extern uint16_t heavy_countdown;
extern uint8_t heavy_mode;
extern isr_pointer heavy_previous;
void heavy_entry();
void heavy_mode_entry();
extern char __paragraphs[];  // dos.ld: the program's memory from the PSP on, in paragraphs
}

// The handler: CX saved, the passes on the interrupt that ends the countdown, CX back, on to the
// previous handler with the stack as the interrupt left it. The countdown's DEC and the reload
// leave the flags to the IRET, which restores the interrupted code's own. With a mode, the entry
// in front of it goes on to it only where the 8254's read-back status (latched alone, so that a
// count that the interrupted code latched stays) shows that mode; the default entry is as short
// as it was, so that the figures of the chains without a mode stay.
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

    .globl heavy_mode_entry
heavy_mode_entry:
    pushw %ax
    movb $0xe2, %al
    outb %al, $0x43
    inb $0x40, %al
    shrb $1, %al
    andb $7, %al
    cmpb %cs:heavy_mode, %al
    popw %ax
    je heavy_entry
    ljmpw *%cs:heavy_previous

    .data
    .globl heavy_passes, heavy_period, heavy_countdown, heavy_previous, heavy_mode
    .balign 4
heavy_previous:
    .long 0
heavy_passes:
    .word 0
heavy_period:
    .word 0
heavy_countdown:
    .word 0
heavy_mode:
    .byte 0
    .code16gcc
)");

int main(int argc, char *argv[])
{
    unsigned long passes = argc > 1 ? fixture_number(argv[1]) : 200;
    unsigned long period = argc > 2 ? fixture_number(argv[2]) : 1;
    unsigned long mode = argc > 3 ? fixture_number(argv[3]) : 0;
    if (passes == 0 || period == 0 || (argc > 3 && (mode == 0 || mode > 5))) {
        printf("HEAVY: N and P must be 1 to 65535, M 1 to 5\n");
        return 1;
    }
    heavy_mode = (uint8_t)mode;
    heavy_passes = (uint16_t)passes;
    heavy_period = (uint16_t)period;
    heavy_countdown = (uint16_t)period;
    heavy_previous = getvect(8);
    void (*entry)() = argc > 3 ? heavy_mode_entry : heavy_entry;
    setvect(8, isr_pointer{(uint16_t)(uintptr_t)entry, dos::our_segment()});
    printf("heavy chain of %lu passes", passes);
    if (period != 1) {
        printf(" on 1 interrupt in %lu", period);
    }
    if (argc > 3) {
        printf(" in mode %lu", mode);
    }
    printf("\n");
    fflush(stdout);

    // INT 21h function 31h, Terminate and Stay Resident: our whole block stays.
    dos::registers r;
    r.ax = 0x3100;
    r.dx = (uint16_t)(uintptr_t)__paragraphs;
    dos::int21(r);
    return 0;
}
