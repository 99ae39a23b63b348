// Placeholder until the speaker renders sound: accepts no capture or audio settings.
#include "speaker.h"

namespace emulated {

bool speaker_configure(bool) { return true; }
void speaker_port_written(unsigned, clock_t64) {}
void speaker_time_advanced(clock_t64) {}
void speaker_finish() {}

}  // namespace emulated
