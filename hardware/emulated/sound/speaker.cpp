// The emulated speaker's outputs on the Linux host: the capture file and the sound card, fed by
// the render thread, which takes the edges of sound/speaker_edges.cpp.

#include "sound/speaker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unistd.h>

#include "sound/render_thread.h"

namespace emulated
{

namespace
{

sound::RenderThread *output = nullptr;  // null: no sink was asked for

sound::SayLine say_line = sound::say_plainly;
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
    say_line = outputs.say;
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
        card = std::make_unique<sound::SoundCard>(outputs.say);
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
            // A thread that cannot be made is said as such: under a limit on threads there is
            // memory enough.
            why = reason == "Out of memory" || reason.empty()
                      ? "out of memory for the sound device"
                      : "no thread can be made for the sound device (" + reason + ")";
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
    auto *made =
        new sound::RenderThread(std::move(capture), std::move(card), outputs.model, outputs.say);
    if (!made->error().empty()) {
        why = made->error();
        return SpeakerStart::cannot_render;
    }
    if (int failure = made->start(); failure != 0) {
        // EAGAIN is the system's limit on threads as often as a lack of memory for the stack.
        why = failure == ENOMEM ? "out of memory (no thread for the rendering)"
                                : std::string("no thread can be made for the rendering (") +
                                      std::strerror(failure) + ")";
        return SpeakerStart::cannot_render;
    }
    output = made;
    speaker_connect(made);
    return SpeakerStart::ready;
}

}  // namespace

const std::string &speaker_silence()
{
    return silence;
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
    // Ended by a signal before the speaker was switched off: up to the last write that
    // concerned it, as at the regular end.
    speaker_end();
    output->request_finish();
    // As long as the rendering takes (at max, a long file at a low rate has much of it still to
    // do), unless told to stop waiting; the thread then stops at its next step.
    while (!output->join_within(20)) {
        if (stop_waiting != nullptr && stop_waiting()) {
            output->cut();
            if (!output->join_within(1000)) {
                say_line(
                    "bliptune: the speaker did not stop: the capture may lack its last header");
            }
            break;
        }
    }
    bool whole = !output->was_cut();
    // A render thread that stopped has said why; the edges it then never took are no news.
    if (output->lost_events() != 0 && !output->failed()) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "bliptune: the speaker lost %llu edges: the sound is incomplete",
                      static_cast<unsigned long long>(output->lost_events()));
        say_line(line);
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
