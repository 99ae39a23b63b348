// The player's view of a real PC under MS-DOS, in real mode (see hardware/hardware.h for the
// contract). Built with g++ -m16 against the runtime in dos/.
//
// A function of ours that is to be an interrupt handler is an ordinary function: the compiler
// cannot write an entry for real mode, so interrupt_entry.S is that entry, and setvect puts it
// on the vector when it is given one of our functions. The entry saves what the function may
// change, switches to our data segment and a stack of our own, runs the function and then makes
// the chained call that call_isr asked for, back on the interrupted stack.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "msdos.h"
#include "runtime.h"

static const uint32_t pit_input_hz = 1193180;

inline void outportb(unsigned port, uint8_t value)
{
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"((uint16_t)port));
}

inline uint8_t inportb(unsigned port)
{
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"((uint16_t)port));
    return value;
}

// A vector as the processor reads it: offset, then segment.
struct isr_pointer {
    uint16_t offset;
    uint16_t segment;
};

#define INTERRUPT

isr_pointer getvect(int vector);
void setvect(int vector, isr_pointer handler);
void setvect(int vector, void (*handler)(...));  // one of ours, entered through the entry

extern "C" isr_pointer dos_chained_handler;  // zero: the entry calls none

// The entry makes the call as soon as the handler returns, so it must be the handler's last
// step (it is, in the player).
inline void call_isr(isr_pointer handler)
{
    dos_chained_handler = handler;
}

// One movl each way: an instruction is never split by an interrupt, so main sees either the
// old or the new value whole.
class shared_u32
{
  public:
    operator uint32_t() const
    {
        uint32_t value;
        asm volatile("movl %1, %0" : "=r"(value) : "m"(value_));
        return value;
    }
    shared_u32 &operator=(uint32_t value)
    {
        asm volatile("movl %1, %0" : "=m"(value_) : "ri"(value));
        return *this;
    }
    shared_u32 &operator=(const shared_u32 &) = delete;

  private:
    uint32_t value_;
};

// The sample buffer: a DOS memory block of its own, at offset 0 of its segment, so that every
// index below 65,536 is an offset in it.
class sample_pointer
{
  public:
    class byte
    {
      public:
        byte(uint16_t segment, uint16_t offset) : segment_(segment), offset_(offset) {}
        operator uint8_t() const { return dos::far_read(segment_, offset_); }
        byte &operator=(uint8_t value)
        {
            dos::far_write(segment_, offset_, value);
            return *this;
        }
        byte &operator=(const byte &other) { return *this = (uint8_t)other; }

      private:
        uint16_t segment_;
        uint16_t offset_;
    };

    byte operator[](uint32_t index) const { return byte(segment_, (uint16_t)index); }
    explicit operator bool() const { return segment_ != 0; }

    friend sample_pointer sample_alloc(uint16_t size);
    friend void sample_free(sample_pointer samples);
    friend size_t sample_fread(sample_pointer samples, uint16_t size, FILE *file);

  private:
    uint16_t segment_;
};

sample_pointer sample_alloc(uint16_t size);
void sample_free(sample_pointer samples);
size_t sample_fread(sample_pointer samples, uint16_t size, FILE *file);

FILE *open_file(const char *name, const char *mode);

void defer_break();
bool break_requested();
void resume_break();
