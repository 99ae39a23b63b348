// CPU time that the speaker's hooks add to one of the player's timer interrupts, on the machine
// alone: counter 0 at 18,900 Hz, a handler that writes a count of 0 to 63 to counter 2 (in
// mode 0, speaker on) and chains to the BIOS, which sends the EOI. Without a consumer the hooks
// return at once, as in a run without sound; with one they follow the speaker input and push
// each edge. The difference is what the machine's side of the sound costs per interrupt, free
// of the process around it (its start, the render thread).
//
// Arguments: the consumer (0: none, 1: connected), and main's bus cycle (1: the signals held
// off and let through around each interrupt, as main does at BLIPTUNE_SPEED=max; the two
// system calls leave the caches colder for the next interrupt, which is closer to the player).
#include <benchmark/benchmark.h>

#include <csignal>
#include <pthread.h>
#include <random>

#include "machine/bios_timer.h"
#include "machine/machine.h"
#include "sound/speaker_edges.h"

using namespace emulated;

namespace
{

// Takes the edges and keeps only the last: what the hooks cost, without a queue's memory.
class LastEdge final : public sound::EdgeConsumer
{
  public:
    void push(const sound::SpeakerEvent &event) override
    {
        last_ = event;
        benchmark::DoNotOptimize(last_);
        pushed++;
    }
    void known_until(uint64_t clock) override { benchmark::DoNotOptimize(clock); }
    uint64_t pushed = 0;

  private:
    sound::SpeakerEvent last_{};
};

// The host's observer as far as the speaker goes.
SpeakerOnlyObserver observer;
LastEdge consumer;
uint8_t counts[4096];
unsigned next_count = 0;

void playing_isr(...)
{
    bus_out(0x42, counts[next_count++ % sizeof counts]);
    bios_timer_isr();
}

void set_up()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    std::mt19937 random(1);
    for (uint8_t &count : counts) {
        count = static_cast<uint8_t>(random() % 64);
    }
    machine.observer = &observer;
    bus_out(0x43, 0x36);
    bus_out(0x40, 63);  // 1,193,180 / 18,900
    bus_out(0x40, 0);
    bus_out(0x43, 0x90);
    bus_out(0x61, bus_in(0x61) | 0x03);
    machine.vectors.set(8, playing_isr);
}

// The cases without a consumer come first: a consumer once connected stays.
void interrupt(benchmark::State &state)
{
    set_up();
    if (state.range(0) != 0) {
        speaker_connect(&consumer);
    }
    uint64_t pushed_before = consumer.pushed;
    sigset_t all, before;
    sigfillset(&all);
    for (auto _ : state) {
        if (state.range(1) != 0) {
            pthread_sigmask(SIG_BLOCK, &all, &before);
        }
        benchmark::DoNotOptimize(run_interrupts(never, 1));
        if (state.range(1) != 0) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["edges_per_interrupt"] =
        static_cast<double>(consumer.pushed - pushed_before) / state.iterations();
}
BENCHMARK(interrupt)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
