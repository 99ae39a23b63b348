// The emulated PC's settings: the BLIPTUNE_* variables of the environment, read once, in one
// place, and checked together before the machine creates or empties any file.
#pragma once

#include <string>

#include "host/interrupt_clock.h"
#include "sound/speaker_model.h"

namespace emulated
{

struct Settings {
    Pace pace;                           // BLIPTUNE_SPEED
    const char *trace_path = nullptr;    // BLIPTUNE_TRACE
    const char *capture_path = nullptr;  // BLIPTUNE_CAPTURE
    int trace_held_fd = -1;  // a trace that is not a plain file, opened while it was checked
    bool sound_card = true;  // BLIPTUNE_AUDIO: auto (true) or none
    sound::SpeakerKind speaker = sound::SpeakerKind::exact;  // BLIPTUNE_SPEAKER: exact or pc

    // The sound card plays only while the emulated clock keeps the real one's pace.
    bool real_time() const { return !pace.max && pace.speed == 1.0; }
};

// Above it a number gives nothing that max does not, and the emulated clock's arithmetic
// would lose its edges.
inline constexpr double fastest_speed = 1000.0;

// Reads the settings. `input` is the file the player will be asked to play (null when there is
// no argument): no file setting may name it, nor may two file settings name one file, by
// whatever spelling. On a setting that cannot be used, returns false with `problem` saying
// which and why, in one line.
bool read_settings(const char *input, Settings &settings, std::string &problem);

}  // namespace emulated
