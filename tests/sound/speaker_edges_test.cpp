// The speaker's hooks on the machine alone: the edges they hand on are those of counter 2's
// output AND the speaker bit, sampled clock by clock, at every clock up to the sound's end. The
// hooks hold one run's state (a run has one sound), so the whole script is one test.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <vector>

#include "machine/machine.h"
#include "sound/speaker_edges.h"

using emulated::clock_t64;
using emulated::machine;
using emulated::never;
using emulated::sound::SpeakerEvent;

namespace
{

struct Edge {
    clock_t64 clock;
    bool high;
    bool operator==(const Edge &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Edge &e)
{
    return os << (e.high ? "high@" : "low@") << e.clock;
}

class Recorder final : public emulated::sound::EdgeConsumer
{
  public:
    std::vector<SpeakerEvent> events;
    clock_t64 known = 0;

    void push(const SpeakerEvent &event) override { events.push_back(event); }
    void known_until(uint64_t clock) override
    {
        EXPECT_GE(clock, known) << "the known time went back";
        known = clock;
    }
};

class SpeakerObserver final : public emulated::MachineObserver
{
  public:
    void port_written(clock_t64 clock, unsigned port, uint8_t) override
    {
        emulated::speaker_port_written(port, clock);
    }
    void port_read(clock_t64, unsigned, uint8_t) override {}
    void time_advanced(clock_t64 clock) override { emulated::speaker_time_advanced(clock); }
    void interrupt_taken(clock_t64) override {}
    void counter0_period_changed(clock_t64) override {}
};

// After `interrupts` edges of counter 0 (every 200 clocks), one byte to a port.
struct Step {
    unsigned interrupts;
    unsigned port;
    uint8_t value;
};

bool speaker_input(clock_t64 clock)
{
    return machine.pit.output(2, clock) && machine.port61.speaker_enabled();
}

TEST(SpeakerEdges, AreCounter2AndTheSpeakerBitAtEveryClock)
{
    // Each mode of counter 2 the speaker can follow, several of its changes between two
    // interrupts and some at an interrupt's clock, counts rewritten while they run, the gate
    // stopping and starting the counter; then the speaker bit cleared, which ends the sound.
    const std::vector<Step> script = {
        {0, 0x43, 0x34}, {0, 0x40, 200},  {0, 0x40, 0},    // counter 0: an edge every 200 clocks
        {0, 0x43, 0xb6}, {0, 0x42, 150},  {0, 0x42, 0},    // counter 2: a square wave of 150
        {1, 0x61, 0x03},                                   // gate and speaker on
        {6, 0x42, 51},   {0, 0x42, 0},                     // an odd count, from the next half
        {5, 0x61, 0x02}, {2, 0x61, 0x03},                  // the gate stops it, and starts it
        {3, 0x43, 0x94}, {0, 0x42, 37},                    // a rate generator of 37
        {4, 0x43, 0x90}, {0, 0x42, 10},                    // mode 0: one pulse per count
        {1, 0x42, 63},   {1, 0x42, 0},    {1, 0x42, 200},  // the player's counts, and longer ones
        {0, 0x42, 7},    {1, 0x42, 199},  {2, 0x42, 1},
        {1, 0x43, 0x96}, {0, 0x42, 9},  // a square wave of 9
        {1, 0x43, 0x90},                // mode 0 again, waiting for a count
        {2, 0x61, 0x00},                // the speaker off
    };
    SpeakerObserver observer;
    Recorder recorder;
    machine.observer = &observer;
    emulated::speaker_connect(&recorder);

    std::vector<Edge> expected;
    bool level = speaker_input(machine.now);
    clock_t64 start = machine.now, sampled_from = machine.now, last_write = 0;
    for (const Step &step : script) {
        emulated::run_interrupts(never, step.interrupts);
        // The devices are as the last write left them from there up to this one.
        for (clock_t64 t = sampled_from; t < machine.now; ++t) {
            if (speaker_input(t) != level) {
                level = !level;
                expected.push_back({t, level});
            }
        }
        if (&step != &script.back()) {
            last_write = machine.now;
        }
        emulated::bus_out(step.port, step.value);
        sampled_from = machine.now;
    }
    machine.observer = nullptr;

    ASSERT_GE(recorder.events.size(), 2u);
    const SpeakerEvent &begin = recorder.events.front();
    EXPECT_EQ(begin.kind, SpeakerEvent::begin);
    EXPECT_EQ(begin.clock, start);
    EXPECT_FALSE(begin.high);
    // The sound ends at the last write that concerned the speaker, the control word before it
    // was switched off.
    const SpeakerEvent &end = recorder.events.back();
    EXPECT_EQ(end.kind, SpeakerEvent::end);
    EXPECT_EQ(end.clock, last_write);
    EXPECT_EQ(recorder.known, last_write);

    std::vector<Edge> pushed;
    for (size_t i = 1; i + 1 < recorder.events.size(); i++) {
        EXPECT_EQ(recorder.events[i].kind, SpeakerEvent::level);
        pushed.push_back({recorder.events[i].clock, recorder.events[i].high});
    }
    std::erase_if(expected, [&](const Edge &e) { return e.clock > last_write; });
    EXPECT_EQ(pushed, expected);
    auto [at_pushed, at_expected] =
        std::mismatch(pushed.begin(), pushed.end(), expected.begin(), expected.end());
    if (at_pushed != pushed.end() || at_expected != expected.end()) {
        ADD_FAILURE() << "first difference: edge " << (at_pushed - pushed.begin()) << ", pushed "
                      << (at_pushed != pushed.end() ? *at_pushed : Edge{never, false})
                      << ", expected "
                      << (at_expected != expected.end() ? *at_expected : Edge{never, false});
    }
    EXPECT_GT(expected.size(), 60u) << "the script should make the counter change often";
}

}  // namespace
