// The emulated speaker on the Linux host, the sound's entry: what the host calls to make the
// speaker's sound.
//
// What reaches the speaker is counter 2's output AND bit 1 of port 0x61, exact to the PIT
// clock. The host tells it when the devices may have changed and when emulated time has moved
// on (the hooks of sound/speaker_edges.h); the hooks read the devices' own state (there is no
// second model of a counter here), turn it into the speaker input's edges and hand them to the
// render thread opened here, which takes them through the other stages of this folder to the
// capture file and the sound card. The way of one sample through them all is told in
// hardware/emulated/README.md.
#pragma once

#include <string>

#include "sound/say_line.h"
#include "sound/speaker_edges.h"
#include "sound/speaker_model.h"

namespace emulated
{

// Where the sound goes, as the host has chosen.
struct SpeakerOutputs {
    int capture_fd = -1;                // where the WAV file goes, or -1
    const char *capture_named_as = "";  // how the user asked for it, for the messages
    bool sound_card = false;            // the host's default sound device
    sound::SpeakerKind model = sound::SpeakerKind::exact;
    // Polled while the sound device is being opened: true ends the wait (a break has come).
    bool (*gives_way)() = nullptr;
    // How a line is said on standard error, from any thread (see sound/say_line.h).
    sound::SayLine say = sound::say_plainly;
};

// How long the start waits for a sound device to open.
inline constexpr unsigned sound_card_patience_ms = 3000;

enum class SpeakerStart {
    ready,             // the outputs are open (a missing sound device only silences it)
    capture_unusable,  // the capture file cannot be made
    cannot_render,     // no memory or no thread for the rendering
};

// Opens the outputs. A sound device that cannot be opened only silences the speaker (see
// speaker_silence); what stops the start is returned, with `why` set to the reason. Runs once,
// before the player's first step.
SpeakerStart speaker_configure(const SpeakerOutputs &outputs, std::string &why);

// After speaker_configure: why a sound device was asked for and none plays ("no sound device
// could be opened (REASON)", or the server's silence), or "" when one plays or none was asked
// for. Not said here: a run that never plays has no speaker to miss.
const std::string &speaker_silence();

// The break key: the sound card falls silent at once instead of playing out what it holds.
// Async-signal-safe, for the break signal's handler; the capture is not cut short.
void speaker_break_now();

// The process is ending: render what is left, complete the capture file, let the sound card
// play out, however long that takes; `stop_waiting`, polled every 20 ms while it lasts, may
// cut it short, and the capture then ends where the rendering stopped. Returns whether all of
// the sound was rendered. Called once, from main's context or from a signal that ends the
// process.
bool speaker_finish(bool (*stop_waiting)());

// After speaker_finish: the capture could not be written in full, the speaker lost edges or
// ran out of memory. Each was said on standard error; the run must not end with 0.
bool speaker_record_failed();

}  // namespace emulated
