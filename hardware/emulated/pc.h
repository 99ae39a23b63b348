// The player's view of the emulated PC (see hardware/hardware.h for the contract).
//
// Ports, vectors and the chained call go to the devices of hardware/emulated/. A call made by
// main is indivisible with respect to the emulated timer interrupt, as a bus cycle is; a call
// made inside an interrupt handler happens at the instant of that interrupt.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pit8254.h"

using isr_pointer = void (*)(...);

// Our handlers are plain functions on the host: the emulated machine enters them from its
// interrupt signal with further interrupts held off, and saves the host's state itself.
#define INTERRUPT

inline constexpr uint32_t pit_input_hz = emulated::Pit8254::input_hz;

void outportb(unsigned port, uint8_t value);
uint8_t inportb(unsigned port);

isr_pointer getvect(int vector);
// The trace names each handler. One that the machine has no name for yet takes the name it is
// installed by, as written in the player's source.
void setvect_named(int vector, isr_pointer handler, const char *name);
#define setvect(vector, handler) setvect_named((vector), (handler), #handler)
void call_isr(isr_pointer handler);

using shared_u32 = std::atomic<uint32_t>;
static_assert(shared_u32::is_always_lock_free, "wave_ptr must be read and written whole");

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

void defer_break();
bool break_requested();
void resume_break();

// The emulated machine never starves main, at max speed neither (its interrupt clock leaves the
// player its share of the host's processor): the player's own bound of 48,000 Hz applies.
inline uint32_t highest_served_rate()
{
    return 48000;
}
