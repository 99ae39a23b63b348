// Vectors, the sample buffer, files and the break key under MS-DOS.

#include "pc.h"

extern "C" {
extern void (*dos_handler_body)(...);
extern volatile uint8_t dos_break_flag;
void dos_interrupt_entry();
void dos_break_entry();
void dos_critical_entry();
}

namespace
{

const int break_vector = 0x23;
const int critical_error_vector = 0x24;

isr_pointer dos_break_handler;
isr_pointer dos_critical_handler;

isr_pointer ours(void (*entry)())
{
    return {(uint16_t)(uintptr_t)entry, dos::our_segment()};
}

}  // namespace

// INT 21h function 35h, Get Interrupt Vector: ES:BX.
isr_pointer getvect(int vector)
{
    dos::registers r;
    r.ax = (uint16_t)(0x3500 | (vector & 0xff));
    dos::int21(r);
    return {r.bx, r.es};
}

// INT 21h function 25h, Set Interrupt Vector, from DS:DX. DOS writes both words of the vector
// with interrupts off, so an interrupt finds the old handler or the new one, never half of each.
void setvect(int vector, isr_pointer handler)
{
    dos::registers r;
    r.ax = (uint16_t)(0x2500 | (vector & 0xff));
    r.dx = handler.offset;
    r.ds = handler.segment;
    dos::int21(r);
}

// The entry chains to what was on the vector until the body says otherwise, so that it never
// jumps to nowhere.
void setvect(int vector, void (*handler)(...))
{
    dos_handler_body = handler;
    dos_chained_handler = getvect(vector);
    setvect(vector, ours(dos_interrupt_entry));
}

// INT 21h function 48h, Allocate Memory, in paragraphs of 16 bytes; 49h, Free Memory.
sample_pointer sample_alloc(uint16_t size)
{
    sample_pointer samples;
    samples.segment_ = 0;
    if (size == 0) {
        return samples;
    }
    dos::registers r;
    r.ax = 0x4800;
    r.bx = (uint16_t)(((uint32_t)size + 15) / 16);
    if (!dos::int21(r)) {
        samples.segment_ = r.ax;
    }
    return samples;
}

void sample_free(sample_pointer samples)
{
    if (!samples) {
        return;
    }
    dos::registers r;
    r.ax = 0x4900;
    r.es = samples.segment_;
    dos::int21(r);
}

size_t sample_fread(sample_pointer samples, uint16_t size, FILE *file)
{
    return dos_read(file, samples.segment_, 0, size);
}

// DOS does not open a directory; an emulator that maps a host directory might, so we ask for
// the name's attributes first (INT 21h function 4300h; bit 4 a directory, bit 3 a volume label).
FILE *open_file(const char *name, const char *mode)
{
    dos::registers r;
    r.ax = 0x4300;
    r.dx = (uint16_t)(uintptr_t)name;
    if (!dos::int21(r) && (r.cx & 0x18)) {
        return nullptr;
    }
    return fopen(name, mode);
}

// From here on until resume_break, no way out of the program may leave vector 8 pointing into
// it: DOS ends a program on a break through INT 23h and on a critical error through INT 24h, so
// both are ours until then.
void defer_break()
{
    dos_break_flag = 0;
    dos_break_handler = getvect(break_vector);
    dos_critical_handler = getvect(critical_error_vector);
    setvect(break_vector, ours(dos_break_entry));
    setvect(critical_error_vector, ours(dos_critical_entry));
}

bool break_requested()
{
    return dos_break_flag != 0;
}

// A break that came during playback ends the program now, as DOS ends a program on a break
// when the INT 23h handler asks it to: exit code 0. (We do not call the shell's handler
// ourselves: not every one copes with a call from outside DOS; DOSBox's hangs its shell.)
void resume_break()
{
    setvect(critical_error_vector, dos_critical_handler);
    setvect(break_vector, dos_break_handler);
    if (dos_break_flag) {
        dos_exit(0);
    }
}
