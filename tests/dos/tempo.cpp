// TEMPO.EXE: a resident program for the DOSBox tests that runs the timer as a music driver of
// the time did, which bliptune must put back as it found it.
//
//   TEMPO K [R]   sets timer channel 0 to mode 3 at a count of 65,536 / K (K of 1 to 64: K times
//                 the standard rate), hooks vector 8 with a handler that passes every Kth
//                 interrupt on to the handler it found (the BIOS's clock keeps its rate) and
//                 acknowledges the others itself, and stays resident; where R is given (1 to
//                 65,535), the handler also writes its count to channel 0 again on every Rth
//                 interrupt, as a driver that re-asserts its tempo does. It prints "tempo K,
//                 count C" and, with R, ", set again every R interrupts".
//
// It stays until DOSBox ends, like HEAVY.EXE.

#include <stdint.h>
#include <stdio.h>

#include "fixture_number.h"
#include "hardware.h"

extern "C" {
extern uint16_t tempo_ratio;
extern uint16_t tempo_countdown;
extern uint16_t tempo_count;
extern uint16_t tempo_again;
extern uint16_t tempo_again_countdown;
extern isr_pointer tempo_previous;
void tempo_entry();
extern char __paragraphs[];  // dos.ld: the program's memory from the PSP on, in paragraphs
}

// AX saved; the count written again where its countdown ends; then every Kth interrupt on to
// the previous handler with the stack as the interrupt left it, the others acknowledged to the
// interrupt controller here. The flags that the CMPs and DECs change go back with the IRET.
asm(R"(
    .code16
    .text
    .globl tempo_entry
tempo_entry:
    pushw %ax
    cmpw $0, %cs:tempo_again
    je 1f
    decw %cs:tempo_again_countdown
    jnz 1f
    movw %cs:tempo_again, %ax
    movw %ax, %cs:tempo_again_countdown
    movb $0x36, %al
    outb %al, $0x43
    movw %cs:tempo_count, %ax
    outb %al, $0x40
    movb %ah, %al
    outb %al, $0x40
1:  decw %cs:tempo_countdown
    jnz 2f
    movw %cs:tempo_ratio, %ax
    movw %ax, %cs:tempo_countdown
    popw %ax
    ljmpw *%cs:tempo_previous
2:  movb $0x20, %al
    outb %al, $0x20
    popw %ax
    iretw

    .data
    .globl tempo_ratio, tempo_countdown, tempo_count, tempo_again, tempo_again_countdown
    .globl tempo_previous
    .balign 4
tempo_previous:
    .long 0
tempo_ratio:
    .word 0
tempo_countdown:
    .word 0
tempo_count:
    .word 0
tempo_again:
    .word 0
tempo_again_countdown:
    .word 0
    .code16gcc
)");

int main(int argc, char *argv[])
{
    unsigned long ratio = argc > 1 ? fixture_number(argv[1]) : 0;
    unsigned long again = argc > 2 ? fixture_number(argv[2]) : 0;
    if (ratio == 0 || ratio > 64 || (argc > 2 && again == 0)) {
        printf("TEMPO: K must be 1 to 64, R 1 to 65535\n");
        return 1;
    }
    unsigned long count = 65536 / ratio;
    tempo_ratio = (uint16_t)ratio;
    tempo_countdown = (uint16_t)ratio;
    tempo_count = (uint16_t)count;  // 65,536 is 0, as the timer takes it
    tempo_again = (uint16_t)again;
    tempo_again_countdown = (uint16_t)again;
    tempo_previous = getvect(8);
    setvect(8, isr_pointer{(uint16_t)(uintptr_t)tempo_entry, dos::our_segment()});
    outportb(0x43, 0x36);
    outportb(0x40, (uint8_t)(count & 0xff));
    outportb(0x40, (uint8_t)((count >> 8) & 0xff));
    if (again) {
        printf("tempo %lu, count %lu, set again every %lu interrupts\n", ratio, count, again);
    } else {
        printf("tempo %lu, count %lu\n", ratio, count);
    }
    fflush(stdout);

    // INT 21h function 31h, Terminate and Stay Resident: our whole block stays.
    dos::registers r;
    r.ax = 0x3100;
    r.dx = (uint16_t)(uintptr_t)__paragraphs;
    dos::int21(r);
    return 0;
}
