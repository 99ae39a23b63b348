// The one door to MS-DOS: INT 21h with the registers its functions take, for the runtime, the
// DOS back end of hardware/ and the probe.
//
// Everything here runs in real mode from code that g++ -m16 made: 32-bit registers with an
// operand-size prefix, and DS = ES = SS = our segment, which the compiler takes for granted. A
// function that wants another DS or ES (a buffer outside our segment, a vector's segment) gets
// it only for the INT 21h itself.
#pragma once

#include <stdint.h>

namespace dos
{

struct registers {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0;
    uint16_t ds = 0, es = 0;  // 0: our own segment
};

inline uint16_t our_segment()
{
    uint16_t segment;
    asm("movw %%ds, %0" : "=r"(segment));
    return segment;
}

// Calls INT 21h and returns the carry flag, DOS's sign of an error (AX then holds its code).
// The registers come back as DOS left them; ES too, for the functions that return a pointer.
inline bool int21(registers &r)
{
    uint16_t ds = r.ds ? r.ds : our_segment();
    uint16_t es = r.es ? r.es : our_segment();
    bool carry;
    // DS and ES change only between the pushes and the pops; nothing in between reads memory
    // through them except DOS.
    asm volatile("pushw %%ds\n\t"
                 "pushw %%es\n\t"
                 "movw %w[es], %%es\n\t"
                 "movw %w[ds], %%ds\n\t"
                 "int $0x21\n\t"
                 "movw %%es, %w[es]\n\t"
                 "popw %%es\n\t"
                 "popw %%ds"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), [ds] "+S"(ds), [es] "+D"(es),
                   "=@ccc"(carry)
                 :
                 : "memory");
    r.es = es;
    return carry;
}

// One byte of memory outside our segment, through FS: the compiler's code never uses FS, and
// our interrupt entry saves it, so a handler that uses it cannot disturb main doing the same.
// The offset is used as a 32-bit address and must lie below 65,536 (real mode faults above).
// The segment may come straight from memory: "movw MEM, %fs" is one instruction, which counts
// in the interrupt handler.
inline uint8_t far_read(uint16_t segment, uint32_t offset)
{
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\t"
                 "movb %%fs:(%2), %0"
                 : "=q"(value)
                 : "rm"(segment), "r"(offset));
    return value;
}

inline void far_write(uint16_t segment, uint32_t offset, uint8_t value)
{
    asm volatile("movw %w0, %%fs\n\t"
                 "movb %2, %%fs:(%1)"
                 :
                 : "rm"(segment), "r"(offset), "q"(value));
}

}  // namespace dos
