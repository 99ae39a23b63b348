// What the emulated PC has to tell the user about a run that plays: a file whose header says it
// is no sound the player plays as it is, and a speaker that nobody hears. Both are said when
// playback begins, after the player's report line and before its counter, and not at all for
// the usage text, a file that cannot be opened or a file the player refuses: those runs play
// nothing, so there is nothing to warn of.
#pragma once

namespace emulated
{

// The player has opened `name` on `fd`: its header is looked at now, while it is the file the
// player reads.
void note_opened_file(const char *name, int fd);

// The player's first access to the machine, which it makes only once it will play. Says each
// note, once; from main's context, with signals as the player has them, so that a break still
// gives way to a write that blocks.
void say_playback_notes();

}  // namespace emulated
