// The emulated PC's settings: the BLIPTUNE_* variables of the environment (and SDL's own that
// name a file), read once, in one place. The files they name are judged once they are open
// (output_files.h).
#pragma once

#include <string>

#include "host/interrupt_clock.h"
#include "sound/speaker_model.h"

namespace emulated
{

struct Settings {
    Pace pace;                            // BLIPTUNE_SPEED
    const char *trace_path = nullptr;     // BLIPTUNE_TRACE
    const char *capture_path = nullptr;   // BLIPTUNE_CAPTURE
    const char *sdl_disk_file = nullptr;  // where SDL's disk driver, if asked for, writes
    bool sound_card = true;               // BLIPTUNE_AUDIO: auto (true) or none
    sound::SpeakerKind speaker = sound::SpeakerKind::exact;  // BLIPTUNE_SPEAKER: exact or pc

    // The sound card plays only while the emulated clock keeps the real one's pace.
    bool real_time() const { return !pace.max && pace.speed == 1.0; }
};

// Above it a number gives nothing that max does not, and the emulated clock's arithmetic
// would lose its edges.
inline constexpr double fastest_speed = 1000.0;

// Reads the settings. On a setting that cannot be used, returns false with `problem` saying
// which and why, in one line.
bool read_settings(Settings &settings, std::string &problem);

}  // namespace emulated
