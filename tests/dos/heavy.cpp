// HEAVY.EXE: a resident program for the DOSBox tests that makes the timer interrupt expensive,
// as a real BIOS handler or a resident driver that also hooks INT 8 would.
//
//   HEAVY [N]     hooks vector 8 with a handler that runs N passes of a LOOP instruction
//                 (default 200, at most 65,535) before it jumps on to the handler it found,
//                 and stays resident; it prints "heavy chain of N passes".
//
// It stays until DOSBox ends: nothing takes it off again. bliptune must then measure the chain
// with it and refuse the rates that the chain leaves no room for.

#include <stdint.h>
#include <stdio.h>

#include "hardware.h"

extern "C" {
extern uint16_t heavy_passes;
extern isr_pointer heavy_previous;
void heavy_entry();
extern char __paragraphs[];  // dos.ld: the program's memory from the PSP on, in paragraphs
}

// The handler: CX saved, the passes, CX back, on to the previous handler with the stack as the
// interrupt left it.
asm(R"(
    .code16
    .text
    .globl heavy_entry
heavy_entry:
    pushw %cx
    movw %cs:heavy_passes, %cx
1:  loop 1b
    popw %cx
    ljmpw *%cs:heavy_previous

    .data
    .globl heavy_passes, heavy_previous
    .balign 4
heavy_previous:
    .long 0
heavy_passes:
    .word 0
    .code16gcc
)");

int main(int argc, char *argv[])
{
    unsigned long passes = 200;
    if (argc > 1) {
        passes = 0;
        for (const char *digit = argv[1]; *digit >= '0' && *digit <= '9'; digit++) {
            passes = passes * 10 + (unsigned long)(*digit - '0');
        }
    }
    if (passes == 0 || passes > 65535) {
        printf("HEAVY: N must be 1 to 65535\n");
        return 1;
    }
    heavy_passes = (uint16_t)passes;
    heavy_previous = getvect(8);
    setvect(8, isr_pointer{(uint16_t)(uintptr_t)heavy_entry, dos::our_segment()});
    printf("heavy chain of %lu passes\n", passes);
    fflush(stdout);

    // INT 21h function 31h, Terminate and Stay Resident: our whole block stays.
    dos::registers r;
    r.ax = 0x3100;
    r.dx = (uint16_t)(uintptr_t)__paragraphs;
    dos::int21(r);
    return 0;
}
