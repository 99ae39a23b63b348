// The player's view of the emulated PC (see hardware/hardware.h for the contract).
//
// Ports, vectors and the chained call go to the machine (hardware/emulated/machine/). A call made
// by main is indivisible with respect to the emulated timer interrupt, as a bus cycle is; a call
// made inside an interrupt handler happens at the instant of that interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "machine/clock.h"

using isr_pointer = void (*)(...);

// Our handlers are plain functions on the host: the emulated machine enters them from its
// interrupt signal with further interrupts held off, and saves the host's state itself.
#define INTERRUPT

inline constexpr uint32_t pit_input_hz = emulated::clocks_per_second;

void outportb(unsigned port, uint8_t value);
uint8_t inportb(unsigned port);

isr_pointer getvect(int vector);
// The trace names each handler. One that the machine has no name for yet takes the name it is
// installed by, as written in the player's source.
void setvect_named(int vector, isr_pointer handler, const char *name);
#define setvect(vector, handler) setvect_named((vector), (handler), #handler)
void call_isr(isr_pointer handler);

namespace emulated
{
// Main reads a variable that only an interrupt handler changes. `seen` holds the number of
// IRQ0s delivered at main's previous read of it (changed after any write): when none has come
// since, main can only be waiting for one, and the host thread rests until the next IRQ0, a
// break or a bound instead of spinning. A read inside a handler, or one that no interrupt
// could answer, returns at once.
inline constexpr uint64_t changed = UINT64_MAX;
void main_reads_shared(std::atomic<uint64_t> &seen);
}  // namespace emulated

// Whole 32-bit loads and stores, as the type promises; main's reads rest as said above.
class shared_u32
{
  public:
    constexpr shared_u32(uint32_t value = 0) : value_(value) {}
    shared_u32(const shared_u32 &) = delete;
    shared_u32 &operator=(const shared_u32 &) = delete;

    operator uint32_t()
    {
        emulated::main_reads_shared(seen_);
        return value_.load();
    }
    shared_u32 &operator=(uint32_t value)
    {
        value_.store(value);
        seen_.store(emulated::changed, std::memory_order_relaxed);
        return *this;
    }

  private:
    static_assert(std::atomic<uint32_t>::is_always_lock_free, "read and written whole");
    std::atomic<uint32_t> value_;
    std::atomic<uint64_t> seen_{emulated::changed};
};

using sample_pointer = uint8_t *;

inline sample_pointer sample_alloc(uint16_t size)
{
    return size == 0 ? nullptr : static_cast<sample_pointer>(std::malloc(size));
}

inline void sample_free(sample_pointer samples)
{
    std::free(samples);
}

inline size_t sample_fread(sample_pointer samples, uint16_t size, FILE *file)
{
    return std::fread(samples, 1, size, file);
}

FILE *open_file(const char *name, const char *mode);

void note_time_of_day();
void mend_time_of_day(uint32_t period);

void defer_break();
bool break_requested();
void resume_break();

// The emulated machine never starves main, at max speed neither (its interrupt clock leaves the
// player its share of the host's processor): the player's own bound of 48,000 Hz applies.
inline uint32_t highest_served_rate()
{
    return 48000;
}

// Nothing in the emulated machine masks the timer's interrupt or keeps it from the BIOS.
inline bool timer_interrupt_arrives()
{
    return true;
}
