// The page's side of a run, as the web host sees it: the settings the page chose, the sound
// rendered so far, and the turns in which the page gets its thread back.
#pragma once

#include <cstdint>

namespace emulated::web
{

struct RunSettings {
    bool real_time = false;  // paced by the audio output, else as fast as it goes
};

extern RunSettings settings;

// The page's turn: what the player printed and the samples rendered since the last turn go to
// the page, which then takes the thread for as long as it needs (in real time, until the sound
// is no longer too far ahead of what has been played). True once the page asks for a break.
bool page_turn(bool last);

// Whether main's wait should first give the page its turn.
bool page_turn_due();

}  // namespace emulated::web

namespace emulated
{
// Whether the page asked for a break during the run (web/pc.cpp).
bool web_break_came();

}  // namespace emulated
