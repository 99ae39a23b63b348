// The two timing loops of highest_served_rate (pc.cpp), in assembly so that every pass is the
// same instructions whatever the compiler does: the count of instructions per pass is part of
// the measurement.
//
// Both are called from -m16 code with a 32-bit near call, arguments as 32-bit words on the
// stack, the result in EAX; they keep EBX, ESI, EDI and EBP as that convention says.

    .code16
    .text

// uint32_t dos_passes_while_tick(uint16_t tick, uint32_t bound)
//
// Runs passes of 4 instructions while the low word of the BIOS tick count (0040:006Ch) still
// holds `tick`, at most `bound` passes; returns the passes run, `bound` if the tick did not
// change. It touches no port: it is how the machine's speed is found before the timer is
// changed. The caller runs it in short bouts and times its wait by the timer's count in
// between, so that a tick that never comes is given up on in time, not after a count of passes.
    .globl dos_passes_while_tick
dos_passes_while_tick:
    movw $0x40, %ax
    movw %ax, %fs
    movw 4(%esp), %dx
    movl 8(%esp), %ecx
    movl %ecx, %eax
1:  decl %ecx
    jz 2f
    cmpw %fs:0x6c, %dx
    je 1b
2:  subl %ecx, %eax
    retl

// uint32_t dos_timer_passes(uint16_t divisor, uint32_t clocks, dos_timer_window *window)
//
// With timer channel 0 in mode 2 at `divisor`, runs passes that each latch and read the
// channel's count, until the counts read have gone down by `clocks` in all (a reload of the
// count adds `divisor`), or until a bound of passes. Fills in the window: the passes run, the
// clocks they took (from the first reading to the last) and the reloads seen between them.
// Every pass is the same 19 instructions (dos_timer_pass_instructions): it has no branch but
// the loop's own. An interrupt that comes during a pass makes that pass longer by the time the
// interrupt took, and the reload that raised it is seen by the next reading.
    .globl dos_timer_passes
dos_timer_passes:
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movw 20(%esp), %dx                  // the divisor
    movl 24(%esp), %eax
    movl %eax, clocks_wanted
    movl $0x00ffffff, passes_left       // more than any window takes
    movw $0, reloads_seen               // counted down: 0 - n after n reloads
    xorl %esi, %esi                     // clocks so far
    xorl %edi, %edi                     // its upper half stays zero
    xorl %ebp, %ebp                     // passes
    movb $0, %al                        // the first reading
    outb %al, $0x43
    inb $0x40, %al
    movb %al, %bl
    inb $0x40, %al
    movb %al, %bh
pass:
    movb $0, %al                        // latch channel 0's count, then low and high byte
    outb %al, $0x43
    inb $0x40, %al
    movb %al, %cl
    inb $0x40, %al
    movb %al, %ch
    movw %bx, %di                       // the counts gone by since the last reading...
    subw %cx, %di                       // ...borrowing where the count was reloaded
    sbbw %ax, %ax                       // 0xffff after a reload, else 0
    addw %ax, reloads_seen
    andw %dx, %ax
    addw %ax, %di
    movw %cx, %bx
    addl %edi, %esi
    incl %ebp
    decl passes_left
    jz 1f
    cmpl clocks_wanted, %esi
    jb pass
1:  movl 28(%esp), %ebx
    movl %ebp, (%ebx)                   // window->passes
    movl %esi, 4(%ebx)                  // window->clocks
    movw reloads_seen, %ax
    negw %ax
    movzwl %ax, %eax
    movl %eax, 8(%ebx)                  // window->reloads
    movl %ebp, %eax
    popl %ebx
    popl %esi
    popl %edi
    popl %ebp
    retl

    .bss
    .balign 4
clocks_wanted:
    .skip 4
passes_left:
    .skip 4
reloads_seen:
    .skip 2

    .section .note.GNU-stack, "", @progbits
