// The emulated speaker: the machine's side, the first stage of the sound. The hooks read the
// devices' state, turn it into the speaker input's edges at exact PIT clocks (sound/edges.h)
// and push them to the render thread, which takes them through the other stages.
// They run inside the machine's interrupts (or in main with them held off), so they only
// compute and push: no allocation, no lock, no stdio.

#include "sound/speaker.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "machine/machine.h"
#include "sound/render_thread.h"

namespace emulated
{

namespace
{

using sound::SpeakerEvent;

sound::RenderThread *output = nullptr;  // null: nothing listens, and the hooks do nothing

// The producer's own state: touched only by the hooks, which never overlap.
bool begun = false;
bool speaker_was_on = false;
bool ended = false;
bool last_high = false;
clock_t64 next_change = never;  // the next clock at which counter 2's output changes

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

// The speaker input at `clock`, and when it will next change (into next_change): one look at
// counter 2 for both, since the hooks ask for both at every count and every change. While bit 1
// is clear the input stays low whatever counter 2 does.
bool look_at_input(clock_t64 clock)
{
    Pit8254::OutputAhead counter2 = machine.pit.output_and_next_change(2, clock);
    next_change = machine.port61.speaker_enabled() ? counter2.next_change : never;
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

bool record_failed = false;  // what the speaker said on standard error makes the run a failure
std::string silence;         // why no sound device plays, for the host to say when it matters

SpeakerStart open_output(const SpeakerOutputs &outputs, std::string &why);

}  // namespace

SpeakerStart speaker_configure(const SpeakerOutputs &outputs, std::string &why)
{
    // Out of memory here is said like any other reason the speaker cannot start.
    try {
        return open_output(outputs, why);
    } catch (const std::bad_alloc &) {
        why = "out of memory";
        return SpeakerStart::cannot_render;
    }
}

namespace
{

SpeakerStart open_output(const SpeakerOutputs &outputs, std::string &why)
{
    std::unique_ptr<sound::CaptureFile> capture;
    if (outputs.capture_fd >= 0) {
        capture =
            std::make_unique<sound::CaptureFile>(outputs.capture_fd, outputs.capture_named_as);
        if (!capture->is_open()) {
            why = capture->error();
            return SpeakerStart::capture_unusable;
        }
    }

    std::unique_ptr<sound::SoundCard> card;
    if (outputs.sound_card) {
        card = std::make_unique<sound::SoundCard>();
        using Opening = sound::SoundCard::Opening;
        Opening opening = card->open_within(sound_card_patience_ms, outputs.gives_way);
        std::string reason;
        switch (opening) {
        case Opening::opened:
            break;
        case Opening::gave_way:
            (void)card.release();  // still in the opening thread's hands
            break;
        case Opening::no_answer:
            (void)card.release();
            silence = "the sound server did not answer within " +
                      std::to_string(sound_card_patience_ms / 1000) + " s";
            break;
        case Opening::failed:
        case Opening::no_thread:
            reason = card->why();
            // No device is an ordinary way to play; no memory for one, or for its thread, is
            // a fault of this run.
            record_failed = reason == "Out of memory" || opening == Opening::no_thread ||
                            reason.find("thread") != std::string::npos;
            card.reset();
            break;
        }
        if (record_failed) {
            why = "out of memory for the sound device";
            if (reason != "Out of memory") {
                why += " (" + reason + ")";
            }
            return SpeakerStart::cannot_render;
        }
        if (opening == Opening::failed) {
            silence = "no sound device could be opened";
            if (!reason.empty()) {
                silence += " (" + reason + ")";
            }
        }
    }

    if (!capture && !card) {
        return SpeakerStart::ready;
    }
    // Never deleted: the process may end from a signal, and the output outlives everything
    // that could still call a hook.
    auto *made = new sound::RenderThread(std::move(capture), std::move(card), outputs.model);
    if (!made->error().empty()) {
        why = made->error();
        return SpeakerStart::cannot_render;
    }
    if (int failure = made->start(); failure != 0) {
        why = failure == EAGAIN || failure == ENOMEM
                  ? "out of memory (no thread for the rendering)"
                  : std::string("no thread (") + std::strerror(failure) + ")";
        return SpeakerStart::cannot_render;
    }
    output = made;
    return SpeakerStart::ready;
}

}  // namespace

const std::string &speaker_silence()
{
    return silence;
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
        ended = true;
        held_count = 0;  // after the last write that concerned the speaker: not heard
        output->push({last_speaker_write, SpeakerEvent::end, false});
        output->known_until(last_speaker_write);
        return;
    }
    // A write concerns the speaker when it changes its input now or when it will next change
    // (a count, a control word for counter 2, the gate or the speaker bit); what goes to
    // counter 0 or the interrupt controller does not.
    clock_t64 change_before = next_change;
    bool high = look_at_input(clock);
    if (high != last_high || next_change != change_before) {
        release_held(clock);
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
    while (next_change <= clock) {
        clock_t64 at = next_change;
        hold_level(at, look_at_input(at));
    }
}

void speaker_break_now()
{
    if (output != nullptr) {
        output->break_now();
    }
}

bool speaker_finish(bool (*stop_waiting)())
{
    if (output == nullptr) {
        return true;
    }
    if (!ended) {
        // Ended by a signal before the speaker was switched off: up to the last write that
        // concerned it, as at the regular end.
        ended = true;
        held_count = 0;
        output->push({last_speaker_write, SpeakerEvent::end, false});
        output->known_until(last_speaker_write);
    }
    output->request_finish();
    // As long as the rendering takes (at max, a long file at a low rate has much of it still to
    // do), unless told to stop waiting; the thread then stops at its next step.
    while (!output->join_within(20)) {
        if (stop_waiting != nullptr && stop_waiting()) {
            output->cut();
            if (!output->join_within(1000)) {
                static const char message[] =
                    "bliptune: the speaker did not stop: the capture may lack its last header\n";
                ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
                (void)ignored;
            }
            break;
        }
    }
    bool whole = !output->was_cut();
    // A render thread that stopped has said why; the edges it then never took are no news.
    if (output->lost_events() != 0 && !output->failed()) {
        std::fprintf(stderr, "bliptune: the speaker lost %llu edges: the sound is incomplete\n",
                     static_cast<unsigned long long>(output->lost_events()));
        record_failed = true;
    }
    record_failed = record_failed || output->failed();
    return whole;
}

bool speaker_record_failed()
{
    return record_failed;
}

}  // namespace emulated
