// The player's view of the emulated PC in a web page (see hardware/hardware.h for the contract).
//
// Ports, vectors and the chained call go to the machine (hardware/emulated/machine/), as on the
// Linux host. The page has one thread and no signals: the machine runs only while the player
// waits for an interrupt, so each of main's calls is indivisible by construction.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "machine/clock.h"

using isr_pointer = void (*)(...);

// Our handlers are plain functions: the machine enters them from its own loop.
#define INTERRUPT

inline constexpr uint32_t pit_input_hz = emulated::clocks_per_second;

void outportb(unsigned port, uint8_t value);
uint8_t inportb(unsigned port);

isr_pointer getvect(int vector);
void setvect(int vector, isr_pointer handler);
void call_isr(isr_pointer handler);

namespace emulated
{
// Main reads a variable that only an interrupt handler changes. `seen` holds the number of
// IRQ0s delivered at main's previous read of it (changed after any write): when none has come
// since, main can only be waiting for one, and the machine runs to the next IRQ0 (after the
// page has had its turn, and in real time once the sound is no longer far ahead of what has
// been played). A read inside a handler returns at once.
inline constexpr uint64_t changed = UINT64_MAX;
void main_reads_shared(std::atomic<uint64_t> &seen);
}  // namespace emulated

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

// The page hands the player one file, whatever its name: the bytes it chose or dropped.
FILE *open_file(const char *name, const char *mode);

void note_time_of_day();
void mend_time_of_day(uint32_t period);

void defer_break();
bool break_requested();
void resume_break();

// The emulated machine serves any rate its player accepts, as on the Linux host.
inline uint32_t highest_served_rate()
{
    return 48000;
}

inline bool timer_interrupt_arrives()
{
    return true;
}
