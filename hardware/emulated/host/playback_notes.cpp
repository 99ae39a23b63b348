/*
 * Keeps one note about the opened file until playback begins, then prints it ahead of the reason
 * for a silent speaker, where there is one.
 */
#include "host/playback_notes.h"

#include <cstdio>
#include <string>

#include "host/format_note.h"
#include "host/standard_error.h"
#include "sound/speaker.h"

namespace emulated
{

namespace
{
std::string file_note;
bool said = false;
}  // namespace

void note_opened_file(const char *name, int fd)
{
    // A later open replaces the note.
    file_note = format_note(name, fd);
}

void say_playback_notes()
{
    if (said) {
        return;
    }
    said = true;
    if (!file_note.empty()) {
        // The line feed comes from say, so trailing ones are cut: "ab\n" gives index 1, length 2.
        // A note of line feeds alone wraps npos + 1 to 0 and leaves an empty line.
        say(file_note.substr(0, file_note.find_last_not_of('\n') + 1).c_str());
    }
    const std::string &silence = speaker_silence();
    if (!silence.empty()) {
        say_format("bliptune: the speaker is silent: %s. To hear the sound later, capture it "
                   "with BLIPTUNE_CAPTURE=FILE.wav; to play without this line, set "
                   "BLIPTUNE_AUDIO=none",
                   silence.c_str());
    }
}

}  // namespace emulated
