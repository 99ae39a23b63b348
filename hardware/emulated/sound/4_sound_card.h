// The host's sound card through SDL2: the rendered samples, streamed at the pace they come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emulated::sound
{

class SoundCard
{
  public:
    // Sound gets a cushion of this much before the device starts, and again after the device
    // has run dry: enough for a busy host to be late now and then, short enough to stay in
    // step with the picture of the playback position.
    static constexpr unsigned cushion_ms = 40;

    // Opens the default output device for 16-bit mono at 48 kHz (SDL converts where the
    // device wants something else). False, with why() set, when there is none.
    bool open();
    const std::string &why() const { return why_; }

    void play(const std::vector<int16_t> &samples);
    // Lets the device play out what it has been given, then closes it.
    void drain_and_close();

    unsigned underruns() const { return underruns_; }

  private:
    unsigned device_ = 0;
    unsigned device_buffer_ms_ = 0;
    bool playing_ = false;
    unsigned underruns_ = 0;
    std::string why_;
};

}  // namespace emulated::sound
