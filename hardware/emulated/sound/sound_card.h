// The host's sound card through SDL2: the rendered samples, played at the device's pace from a
// queue held a short, steady time behind the machine (sound/card_queue.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sound/card_queue.h"

namespace emulated::sound
{

class SoundCard
{
  public:
    // The device's own buffer: a few tens of milliseconds, so that a sound server that gets
    // the processor late now and then still has something to play, and a break is heard
    // within about two of these.
    static constexpr unsigned device_samples = 1024;  // 21.3 ms at 48 kHz
    // The queue's start level and bound (see CardQueue): the cushion against a late render on
    // top of the device's buffer, and how late sound may be before it is dropped.
    static constexpr CardQueue::Timing timing{48000, 30, 100};

    SoundCard();
    ~SoundCard();
    SoundCard(const SoundCard &) = delete;
    SoundCard &operator=(const SoundCard &) = delete;

    // Opens the default output device for 16-bit mono at 48 kHz (SDL converts where the
    // device wants something else). False, with why() set, when there is none.
    bool open();
    const std::string &why() const { return why_; }

    // The render thread's side.
    void play(const std::vector<int16_t> &samples);
    // Lets the device play out what it has been given (nothing after a break), then closes it.
    void drain_and_close();

    // Async-signal-safe: from now on the device plays silence.
    void break_now() { queue_.silence_now(); }

    CardQueue::Counts counts() const { return queue_.counts(); }

  private:
    static void fill(void *self, uint8_t *stream, int length);

    CardQueue queue_{timing};
    unsigned device_ = 0;
    unsigned device_buffer_ms_ = 0;
    bool playing_ = false;
    std::string why_;
};

}  // namespace emulated::sound
