// The emulated speaker's edges. The hooks run inside the machine's interrupts (or in main with
// them held off), so they only compute and push: no allocation, no lock, no stdio.

#include "sound/speaker_edges.h"

#include "machine/machine.h"

namespace emulated
{

namespace
{

using sound::SpeakerEvent;

sound::EdgeConsumer *output = nullptr;  // null: nothing listens, and the hooks do nothing

// The producer's own state: touched only by the hooks, which never overlap.
bool begun = false;
bool speaker_was_on = false;
bool ended = false;
bool last_high = false;
clock_t64 next_change = never;  // the next clock at which the speaker input changes
// The change after it, as the same look at counter 2 found it: a look costs more than all the
// rest of a hook, and a count in mode 0 (the player's) makes its pulse known at once, so that
// its fall and its rise take one look, at the count. The change after change_after is unknown:
// the input is looked at again when change_after falls due.
clock_t64 change_after = never;
bool change_after_known = false;

// The edges since the last write that concerned the speaker, held back until the next one.
// When main switches the speaker off, the time it took to see that playback had ended is
// host time, not the machine's: at full speed more timer edges pass before it looks than at
// real speed. Ending the sound at the last such write instead of at the switching off makes
// it the same at every speed. Between two counts the counter's output changes once, so the
// room here only runs out for a program that leaves a counter running on its own; the edges
// then go on at once, still in the same order at every speed.
SpeakerEvent held[64];
unsigned held_count = 0;
clock_t64 last_speaker_write = 0;

// The speaker input at `clock`, and when it will next change and change again (into
// next_change and change_after): one look at counter 2 for all three. While bit 1 is clear the
// input stays low whatever counter 2 does.
bool look_at_input(clock_t64 clock)
{
    Pit8254::OutputAhead counter2 = machine.pit.output_and_next_change(2, clock);
    bool enabled = machine.port61.speaker_enabled();
    next_change = enabled ? counter2.next_change : never;
    change_after = enabled ? counter2.change_after : never;
    change_after_known = true;
    return machine.port61.speaker_input(counter2.high);
}

void release_held(clock_t64 known)
{
    for (unsigned i = 0; i < held_count; i++) {
        output->push(held[i]);
    }
    held_count = 0;
    output->known_until(known);
}

void hold_level(clock_t64 clock, bool high)
{
    if (high == last_high) {
        return;
    }
    last_high = high;
    if (held_count == sizeof held / sizeof held[0]) {
        release_held(held[held_count - 1].clock);
    }
    held[held_count++] = {clock, SpeakerEvent::level, high};
}

// After the last write that concerned the speaker: the edges held since are not heard.
void end_sound()
{
    ended = true;
    held_count = 0;
    output->push({last_speaker_write, SpeakerEvent::end, false});
    output->known_until(last_speaker_write);
}

}  // namespace

void speaker_connect(sound::EdgeConsumer *consumer)
{
    output = consumer;
}

void speaker_port_written(unsigned port, clock_t64 clock)
{
    if (output == nullptr || ended) {
        return;
    }
    bool on = machine.port61.speaker_enabled();
    if (!begun) {
        begun = true;
        bool high = look_at_input(clock);
        last_high = high;
        last_speaker_write = clock;
        speaker_was_on = on;
        output->push({clock, SpeakerEvent::begin, high});
        output->known_until(clock);
        return;
    }
    // Only counter 2's ports and port 0x61 reach the speaker's input; the rest (the EOI to the
    // interrupt controller and counter 0's counts, every interrupt) cannot concern it, and the
    // devices are not even looked at for them.
    if (port != 0x42 && port != 0x43 && port != 0x61) {
        return;
    }
    if (port == 0x61 && speaker_was_on && !on) {
        end_sound();
        return;
    }
    // A write concerns the speaker when it changes its input now or when it will next change
    // (a count, a control word for counter 2, the gate or the speaker bit); what goes to
    // counter 0 or the interrupt controller does not.
    clock_t64 change_before = next_change;
    bool high = look_at_input(clock);
    if (high != last_high || next_change != change_before) {
        hold_level(clock, high);
        release_held(clock);
        last_speaker_write = clock;
    }
    speaker_was_on = speaker_was_on || on;
}

void speaker_time_advanced(clock_t64 clock)
{
    if (output == nullptr || !begun || ended) {
        return;
    }
    // Each change flips the input (that is what a change is); only past the two that the last
    // look found must the devices be looked at again.
    while (next_change <= clock) {
        clock_t64 at = next_change;
        if (change_after_known) {
            change_after_known = false;
            next_change = change_after;
            hold_level(at, !last_high);
        } else {
            hold_level(at, look_at_input(at));
        }
    }
}

void speaker_end()
{
    if (output != nullptr && !ended) {
        end_sound();
    }
}

}  // namespace emulated
