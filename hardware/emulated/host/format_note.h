// A word to the user about a file whose WAV header says plainly that the player will not play
// it as its sound: the player reads no header, takes every byte from 44 on as a sample, and
// plays such a file all the same.
#pragma once

#include <string>

namespace emulated
{

// The note for the file `name` that the player has just opened on `fd`, from its first bytes,
// read where they are without moving the player's position; "" where there is nothing to say
// (the header says 8-bit mono PCM at a rate the pulses fit, with the sound at byte 44), or
// where the file is no RIFF WAVE file, says too little to be sure, or cannot be read again
// from its start (a pipe).
std::string format_note(const char *name, int fd);

}  // namespace emulated
