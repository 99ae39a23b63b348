// The two timing loops of highest_served_rate (pc.cpp), in assembly so that every pass is the
// same instructions whatever the compiler does: the count of instructions per pass is part of
// the measurement. With them, the counting body that the chain windows put on vector 8.
//
// The loops are called from -m16 code with a 32-bit near call, arguments as 32-bit words on the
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

// uint32_t dos_chain_window(uint16_t divisor, uint32_t interrupts, uint32_t bound,
//                           dos_chain_figures *figures)
//
// With timer channel 0 in mode 2 at `divisor` and dos_probe_body on vector 8 in front of the
// chain, runs passes that each read the interrupts counted so far and latch and read the
// channel's count, until `interrupts` more have come, or `bound` passes have run, or a pass
// has seen two interrupts or more. A reading counts only where no interrupt came between the
// two reads of the counter around the latch: then the interrupts it counted are exactly those
// whose reload came before the latch, since an interrupt is taken at the first instruction
// after its reload. So a pass's clocks are the counts gone by plus `divisor` for each interrupt
// counted in it, however long the interrupt took: the count cannot wrap unseen. Only a
// handler that runs past the next reload breaks that (the second reload's interrupt waits in
// the interrupt controller, a third is lost), and a pass that holds such a call sees two
// interrupts: the window ends there, so that the caller tries a longer period. A count above
// `divisor` is one that another program wrote (a resident music driver that sets its own
// tempo, say): the window ends there too, and the caller says so.
//
// Fills in the figures (pc.cpp says what each is) and returns how the window ended. Every pass
// that sees at most one interrupt is the same 40 instructions (chain_pass_instructions in
// pc.cpp): the longest pass and the sums are kept without a branch, so that a pass with an
// interrupt does the same work as one without.
    .globl dos_chain_window
dos_chain_window:
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movzwl 20(%esp), %eax
    movl %eax, window_divisor
    movl 24(%esp), %eax
    movl %eax, interrupts_wanted
    movl 28(%esp), %eax
    movl %eax, passes_left
    xorl %eax, %eax
    movl %eax, window_clocks
    movl %eax, interrupt_clocks
    movl %eax, longest
    movl %eax, window_passes
    movl %eax, several_clocks
first:                                  // the first reading, where the window starts
    movw $3, dos_probe_credit
1:  movb $0, %al
    movl dos_interrupts_served, %esi
    outb %al, $0x43
    cmpl dos_interrupts_served, %esi
    jne 1b
    inb $0x40, %al
    movb %al, %bl
    inb $0x40, %al
    movb %al, %bh
    movl %esi, interrupts_before
    movl %esi, interrupts_read
    addl %esi, interrupts_wanted
    movzwl %bx, %ebx                    // the previous count, its upper half zero
pass:
    movw $3, dos_probe_credit           // dos_probe_body: the passes still run
1:  movb $0, %al                        // (not where a reading is taken again: calls that
    movl dos_interrupts_served, %esi    // leave no time for one starve the passes)
    outb %al, $0x43                     // latch channel 0's count
    cmpl dos_interrupts_served, %esi    // one came around the latch: again
    jne 1b
    inb $0x40, %al                      // the latched count, low and high byte
    movb %al, %cl
    inb $0x40, %al
    movb %al, %ch
    cmpb $0, dos_probe_starved          // the count is no longer at `divisor`
    jne starved
    cmpw %cx, window_divisor            // a count above ours: another program set it
    jb rewritten
    movl %esi, %edi
    subl interrupts_read, %edi          // the interrupts in this pass
    movl %esi, interrupts_read
    cmpl $1, %edi
    ja several
    movzwl %cx, %ecx
    movl %ebx, %eax                     // the counts gone by...
    subl %ecx, %eax
    movl %ecx, %ebx
    negl %edi                           // 0xffffffff after an interrupt, else 0
    movl %edi, %edx
    andl window_divisor, %edx
    addl %edx, %eax                     // ...and the reload's: the pass's clocks
    addl %eax, window_clocks
    andl %edi, %eax                     // the same if an interrupt came in it, else 0
    addl %eax, interrupt_clocks
    movl longest, %edx
    subl %eax, %edx                     // a borrow where this pass is the longest yet...
    sbbl %ebp, %ebp
    andl %ebp, %edx
    subl %edx, longest                  // ...which then takes its place
    incl window_passes
    decl passes_left
    jz bounded
    cmpl interrupts_wanted, %esi
    jb pass
    movl $0, %eax                       // dos_window_whole
    jmp done
several:                                // its clocks, as far as no interrupt was lost
    movzwl %cx, %ecx
    movl %ebx, %eax
    subl %ecx, %eax
    imull window_divisor, %edi
    addl %edi, %eax
    movl %eax, several_clocks
    movl $1, %eax                       // dos_window_several
    jmp done
starved:
    movl $2, %eax                       // dos_window_starved
    jmp done
rewritten:
    movl $4, %eax                       // dos_window_rewritten
    jmp done
bounded:
    movl $3, %eax                       // dos_window_bounded
done:
    movw $0xffff, dos_probe_credit      // between windows our code runs, not the passes
    movl 32(%esp), %ebx
    movl window_passes, %ecx
    movl %ecx, (%ebx)                   // figures->passes
    movl window_clocks, %ecx
    movl %ecx, 4(%ebx)                  // figures->clocks
    movl %esi, %ecx
    subl interrupts_before, %ecx
    movl %ecx, 8(%ebx)                  // figures->interrupts
    movl interrupt_clocks, %ecx
    movl %ecx, 12(%ebx)                 // figures->interrupt_clocks
    movl longest, %ecx
    movl %ecx, 16(%ebx)                 // figures->longest
    movl several_clocks, %ecx
    movl %ecx, 20(%ebx)                 // figures->several_clocks
    popl %ebx
    popl %esi
    popl %edi
    popl %ebp
    retl

// The handler body that the chain windows put on vector 8 through dos_interrupt_entry, which
// sets DS to our segment and counts the interrupt. The window's program is set with credit for
// 3 interrupts, and the passes give it that credit again at each pass; a chain whose every call
// runs past the next reload would keep the passes from running at all, even at the full count
// where every call is longer than 55 ms, and the body then stops channel 0 itself: a control
// word for mode 0 without a count, which sets no interrupt going. The chain's call in hand ends,
// the passes run and see dos_probe_starved. Like the player's body it changes only EAX and the
// flags (see interrupt_entry.S): 3 instructions, with the entry's 12 a path of 15
// (probe_path_instructions in pc.cpp).
    .globl dos_probe_body
dos_probe_body:
    decw dos_probe_credit
    jz 1f
    retl
1:  movb $0x30, %al                     // channel 0 in mode 0, waiting for a count
    outb %al, $0x43
    movb $1, dos_probe_starved
    retl

// The body that stands on vector 8 from note_time_of_day until the player's own: the entry
// counts the interrupts, which is all that is wanted of it.
    .globl dos_count_body
dos_count_body:
    retl

    .data
    .globl dos_probe_credit, dos_probe_starved
    .balign 4
dos_probe_credit:
    .word 0xffff
dos_probe_starved:
    .byte 0

    .bss
    .balign 4
window_divisor:
    .skip 4
interrupts_wanted:
    .skip 4
passes_left:
    .skip 4
window_clocks:
    .skip 4
interrupt_clocks:
    .skip 4
longest:
    .skip 4
window_passes:
    .skip 4
several_clocks:
    .skip 4
interrupts_before:
    .skip 4
interrupts_read:
    .skip 4

    .section .note.GNU-stack, "", @progbits
