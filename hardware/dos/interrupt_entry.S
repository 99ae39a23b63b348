// Interrupt entries for real mode, where the compiler cannot write them.
//
// dos_interrupt_entry is what vector 8 points to while the player plays. It may interrupt any
// code: the player, DOS, the BIOS or a resident program, with any DS and SS and with the upper
// halves of the 32-bit registers in use. Every instruction here runs once per sample, at up to
// tens of thousands of samples a second on a slow PC, so the entry does only what the handler
// body needs, and dos/check_program.cmake holds the body to that when the program is linked:
//
//   - the body may change EAX, EDX, FS and the arithmetic flags and nothing else: those three
//     are all the entry saves;
//   - DS must be our segment, for the globals (in the tiny model the segment of our code too,
//     so the entry finds it through CS);
//   - the body runs on the interrupted stack, which only its own return address and our
//     saves go on (the BIOS handler uses that stack the same way). It uses no memory through
//     ESP or EBP, so the upper half of ESP does not matter, nor that SS is not our segment; it
//     uses no string instruction, so the direction flag does not matter either.
//
// The entry counts every interrupt it takes (dos_interrupts_served): the time of day is mended
// from that count and the periods the timer ran at, whatever the chain behind us counted.
//
// Then the entry restores what it saved and jumps to the handler that the body named with
// call_isr. The stack is then exactly as the processor left it at the interrupt, so the
// previous handler runs as if it had been entered by the interrupt itself, and its IRET
// returns straight to the interrupted code with the flags that the processor saved: this is
// what calling it with the flags pushed and then returning would do, two instructions shorter.
// Interrupts stay disabled until that IRET (or until the previous handler enables them, which
// is its own matter: the 8259A delivers no further IRQ0 before it has acknowledged this one).

    .code16
    .text

    .globl dos_interrupt_entry
dos_interrupt_entry:
    pushw %ds
    pushw %fs
    pushl %eax
    pushl %edx
    movw %cs:dos_data_segment, %ds
    incl dos_interrupts_served
    calll *dos_handler_body
    popl %edx
    popl %eax
    popw %fs
    popw %ds
    ljmpw *%cs:dos_chained_handler

// INT 23h during playback: DOS found a Ctrl-C or Ctrl-Break. Returning with IRET tells DOS to
// go on with the function it was in; the player sees the flag and stops playback itself.
    .globl dos_break_entry
dos_break_entry:
    movb $1, %cs:dos_break_flag
    iretw

// INT 24h during playback: a critical error (a full disk that standard output goes to). AL = 3
// tells DOS to fail the function instead of ending the program with vector 8 still ours.
    .globl dos_critical_entry
dos_critical_entry:
    movb $3, %al
    iretw

    .data
    .globl dos_data_segment, dos_handler_body, dos_chained_handler, dos_break_flag
    .globl dos_interrupts_served
dos_data_segment:
    .word 0
    .balign 4
dos_interrupts_served:                  // every interrupt that came through the entry
    .long 0
dos_handler_body:                       // the C++ function the entry runs
    .long 0
dos_chained_handler:                    // offset, segment: where the entry jumps at the end
    .long 0
dos_break_flag:
    .byte 0

    .section .note.GNU-stack, "", @progbits
