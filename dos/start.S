// The first instructions of BLIPTUNE.EXE.
//
// The MZ header (dos.ld) makes this a tiny-model program: CS and SS are the PSP's segment, so
// offset 0 of our one segment is the PSP and the image starts at offset 100h, as in a .COM
// file. DOS enters here with DS = ES = the PSP and interrupts enabled.
//
// The compiler's -m16 code takes for granted what a 32-bit program has: DS = ES = SS, a zero
// upper half of ESP (it addresses the stack through ESP), a clear direction flag and a zeroed
// .bss. We make all of that true, give DOS back the memory above our stack, so that the sample
// buffer can be allocated, and run main.

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es

    // A 386 or later, before the first 32-bit instruction: an 8086 keeps flags bits 12-15
    // set, a 286 in real mode keeps bits 12-14 clear. Both are told so and left alone.
    pushfw
    pushfw
    popw %ax
    andw $0x0fff, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    andw $0xf000, %ax
    cmpw $0xf000, %ax
    je not_386
    orw $0x7000, %ax
    pushw %ax
    popfw
    pushfw
    popw %ax
    testw $0x7000, %ax
    jz not_386
    popfw

    movl $__stack_top, %esp
    cld

    movw $__bss_start, %di
    movw $__bss_end, %cx
    subw %di, %cx
    xorb %al, %al
    rep stosb

    // INT 21h function 4Ah, Resize Memory Block: ES = our block (the PSP), BX = paragraphs.
    // It cannot fail, the block only shrinks; the header asks for no less than this.
    movw $__paragraphs, %bx
    movb $0x4a, %ah
    int $0x21

    // The compiler's functions are entered with a 32-bit near call and take 32-bit arguments.
    calll dos_setup
    pushl $dos_argv
    pushl %eax
    calll main
    pushl %eax
    calll dos_exit

not_386:
    popfw
    movw $needs_386, %dx
    movb $0x09, %ah
    int $0x21
    movw $0x4cff, %ax
    int $0x21

needs_386:
    .ascii "BLIPTUNE needs a 386 or later.\r\n$"

    .section .note.GNU-stack, "", @progbits
