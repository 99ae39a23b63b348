// Interrupt entries for real mode, where the compiler cannot write them.
//
// dos_interrupt_entry is what vector 8 points to while the player plays. It may interrupt any
// code: the player, DOS, the BIOS or a resident program, with any DS and SS and with the upper
// halves of the 32-bit registers in use. The handler body is compiled -m16 code, which needs
// DS = ES = SS = our segment, a zero upper half of ESP and a clear direction flag, and may
// change EAX, ECX, EDX, FS (the far-byte helpers) and the flags; it keeps EBX, ESI, EDI and
// EBP, as the 32-bit calling convention says.
//
// The body runs on a stack of our own. One is enough: IRQ0 does not come again before the
// chained handler has acknowledged it to the 8259A, and that happens after we are off it. The
// chained call goes to the interrupted stack, whose owner made room for interrupts, with all
// the interrupted code's registers back in place but the flags.

    .code16
    .text

    .globl dos_interrupt_entry
dos_interrupt_entry:
    pushw %ds
    pushw %es
    pushw %fs
    pushl %eax
    pushl %ecx
    pushl %edx
    movw %cs:dos_data_segment, %ax
    movw %ax, %ds
    movw %ax, %es
    movl %esp, interrupted_stack
    movw %ss, interrupted_stack + 4
    movw %ax, %ss                       // interrupts are off: no one sees SS and ESP apart
    movl $handler_stack_top, %esp
    cld
    movl $0, dos_chained_handler        // the body asks for the chained call, if it wants one
    calll *dos_handler_body
    lssl interrupted_stack, %esp
    popl %edx
    popl %ecx
    popl %eax
    popw %fs
    popw %es
    popw %ds
    cmpl $0, %cs:dos_chained_handler    // the flags we change here: IRET restores them
    je 1f
    pushfw                              // the chained handler's IRET comes back here
    lcallw *%cs:dos_chained_handler
1:  iretw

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
dos_data_segment:
    .word 0
    .balign 4
dos_handler_body:                       // the C++ function the entry runs
    .long 0
dos_chained_handler:                    // offset, segment
    .long 0
dos_break_flag:
    .byte 0

    .bss
    .balign 4
interrupted_stack:                      // ESP, SS
    .skip 6
    .balign 4
handler_stack:
    .skip 256
handler_stack_top:

    .section .note.GNU-stack, "", @progbits
