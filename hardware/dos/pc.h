// The player's view of a real PC under MS-DOS, in real mode (see hardware/hardware.h for the
// contract). Built with g++ -m16 against the runtime in dos/.
//
// A function of ours that is to be an interrupt handler is an ordinary function: the compiler
// cannot write an entry for real mode, so interrupt_entry.S is that entry, and setvect puts it
// on the vector when it is given one of our functions. The entry saves the few registers that
// the function may change, switches to our data segment, runs the function on the interrupted
// stack, restores those registers and jumps to the handler that call_isr named.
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

// Where the interrupt entry goes when the handler body has returned: at the installation the
// handler that was on the vector before, then what the body names with call_isr.
extern "C" isr_pointer dos_chained_handler;

// The entry jumps to the handler as soon as the body returns, so the call must be the body's
// last step (it is, in the player).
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
        byte(uint16_t segment, uint32_t offset) : segment_(segment), offset_(offset) {}
        operator uint8_t() const { return dos::far_read(segment_, offset_); }
        byte &operator=(uint8_t value)
        {
            dos::far_write(segment_, offset_, value);
            return *this;
        }
        byte &operator=(const byte &other) { return *this = (uint8_t)other; }

      private:
        uint16_t segment_;
        uint32_t offset_;
    };

    // The index is the offset as it is: the player indexes only below the file's size, which
    // is below 65,536, and the handler saves the instruction that would cut it to 16 bits.
    byte operator[](uint32_t index) const { return byte(segment_, index); }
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

// How highest_served_rate decides (pc.cpp), and what it assumes:
//
// 0. Channel 0 as another program (the BIOS as a rule) left it: its mode from the 8254's
//    read-back status, its count from its reloads, heard for a tick of the BIOS (see
//    find_program in pc.cpp), once per run. That program goes back at the end, of the check as
//    of playback, its next interrupt where it was due (the rest of its period as a one-shot).
// 1. The speed, before anything in the timer is changed: passes of a loop of 4 instructions from
//    one tick of the BIOS count (0040:006Ch) to the next. From it comes a first probe period of
//    some 1,000 of those instructions (8,000 Hz at most). If the count does not tick within some
//    20 reloads of channel 0's count (timer_interrupt_arrives below), nothing is changed and the
//    answer is 18 Hz.
// 2. The chain, behind a body of ours on vector 8 that counts the interrupts (as the player's
//    handler will stand in front of it): channel 0 in mode 2 at the probe period for a window of
//    a tick of the BIOS at least and up to 1,024 interrupts, as many as some 0.22 s hold, while
//    a loop of 40 instructions reads the interrupts counted and latches the count, over and
//    over. Each reading is taken where no interrupt came around its latch, so a pass's clocks
//    are the counts gone by plus one period per interrupt counted in it: however long a call of
//    the chain runs, the count cannot wrap unseen. That holds while every call ends before the
//    next reload: a pass that sees two interrupts shows that one did not, and the window is
//    taken again at a longer period (half as long again as that pass, at least twice the last);
//    where calls keep the loop from running at all (from the window's first interrupt on, or
//    at the full count), our body stops the timer itself after 3 interrupts without a pass, and
//    the window is taken again at twice the period, up to the full count. The passes
//    without an interrupt give the loop's own time; those with one, each call of the chain
//    (with our entry and counting body) beyond it: the average of the last window, and the
//    longest of any window (the pass that ended a window counts; where the last window did not
//    hear that call again, twice that pass or the last period, whichever is longer, since a
//    pass heard with interrupts lost in it is short). A count above ours, or a mode
//    that is not ours, is another program's: the player is refused then with "Error: Another
//    program sets the timer" (refuse_beside_timer_setter), the timer and vector 8 put back
//    first. Port 0x61 is never touched.
// 3. Our own path: the instructions by which the player's handler body is longer than our
//    counting body (25 against 15 with the entry, while it plays), at the loop's time per
//    instruction.
// The answer is the highest rate whose period holds the chain's average call and our path in
// four fifths of it (which leaves main the last fifth), and the chain's longest call and our
// path in the whole of it (so that no call runs into the next interrupt, which would then wait,
// or be lost where it waits past the one after). A chain with a call longer than the full
// count, one that leaves the passes no time at the full count, or one whose average call does
// not fit four fifths of it, gets 18 Hz, below every rate we play.
//
// Where it can be wrong: a previous handler that is heavy less often than the window listens
// (1 interrupt in some 700 at DOSBox's 3000 cycles, 250 at 1000; one that works once a second of
// real time, or on a key or a disk event, say) is not seen at its heaviest, and then plays flat
// at a rate whose period its call does not fit; so is a program that writes channel 0 less
// often, which then makes playback come in pieces; one that is slower at higher rates (a cache
// that no longer holds it) is seen as it is at the probe rate; our path's instructions beyond
// the counting body are taken to cost what the loop's do, which holds in DOSBox and, on a real
// PC, errs on the slow side where port accesses are slower than the rest. The measurement takes
// up to three BIOS ticks and a window: some 0.3 to 0.4 s with the BIOS alone (DOSBox at 10,000 to
// 500 cycles), up to some 1.1 s where long calls on every interrupt need a long period; the
// ticks that the probe's interrupts add to the time of day are taken back.
uint32_t highest_served_rate();

// Whether the BIOS tick count advances, which it does on every timer interrupt that reaches
// the BIOS. The wait for a tick is timed by channel 0's own count, which runs down and reloads
// whether or not its interrupt arrives: after some 20 reloads without a tick (about a second in
// mode 2 at the standard rate, half that in mode 3) the answer is no. It is no where the
// interrupt request is masked at the interrupt controller, where a handler on vector 8 keeps
// the interrupts from the BIOS, and where channel 0 does not count at all. The timer's count is
// latched and read, which changes nothing in it; nothing else is touched. Where it can be
// wrong: a handler that passes only every 10th interrupt or fewer on to the BIOS is taken for
// one that passes none.
bool timer_interrupt_arrives();

// The time of day, and the timer, port 0x61's low bits and vector 8 as found. From
// note_time_of_day() on, our interrupt entry stands on vector 8 in front of the chain (with a body
// that does nothing) and counts every interrupt; getvect(8) gives the chain behind it, and
// setvect(8, new_pit_isr) only changes the body. mend_time_of_day(period), once main has put the
// standard program and vector 8 back, sets the clock from those interrupts at `period`, the time
// around them measured on channel 0, and puts back the program and the bits found.
void note_time_of_day();
void mend_time_of_day(uint32_t period);

void defer_break();
bool break_requested();
void resume_break();
