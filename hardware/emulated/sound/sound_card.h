// The host's sound card through SDL2: the rendered samples, played at the device's pace from a
// queue held a short, steady time behind the machine (sound/card_queue.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sound/card_queue.h"
#include "sound/say_line.h"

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
    // top of the device's buffer, and how late sound may be before it is dropped. The renderer
    // hands its samples on within a millisecond of the machine's clock, so the cushion is all
    // the queue has against a render thread that gets the processor late: 50 ms of it (the
    // first sound then comes some 80 ms after the machine's first port write), and as much
    // again above it before sound counts as late.
    static constexpr CardQueue::Timing timing{48000, 50, 130};

    explicit SoundCard(SayLine say = say_plainly);
    ~SoundCard();
    SoundCard(const SoundCard &) = delete;
    SoundCard &operator=(const SoundCard &) = delete;

    const std::string &why() const { return why_; }

    // Opens the default output device for 16-bit mono at 48 kHz (SDL converts where the
    // device wants something else), in a thread of its own, waited for at most `ms` milliseconds
    // and only while `gives_way` (polled every few milliseconds) says false: a sound server that
    // does not answer must not hold up the start, nor a break. After `failed` and `no_thread`,
    // why() says why. After `no_answer` or `gave_way` the thread may still be inside SDL: the card
    // must then live on for good, and why() is not to be read.
    enum class Opening { opened, failed, no_answer, gave_way, no_thread };
    Opening open_within(unsigned ms, bool (*gives_way)());

    // The render thread's side. A device that SDL finds gone (a sound server that ended, a
    // device unplugged) is said once, on standard error, and given nothing more.
    void play(const std::vector<int16_t> &samples);
    // Lets the device play out what it has been given (nothing after a break, nor once `cut`
    // is set), then closes it. A device that takes nothing for stall_ms (a sound server that
    // stopped answering) is given up, with one line on standard error, and left open: closing
    // it would wait for the server too.
    void drain_and_close(const std::atomic<bool> &cut);
    static constexpr uint32_t stall_ms = 2000;

    // Async-signal-safe: from now on the device plays silence.
    void break_now() { queue_.silence_now(); }

    CardQueue::Counts counts() const { return queue_.counts(); }

  private:
    // Opens the default output device for 16-bit mono at 48 kHz (SDL converts where the
    // device wants something else). False, with why() set, when there is none.
    bool open();
    static void fill(void *self, uint8_t *stream, int length);

    CardQueue queue_{timing};
    unsigned device_ = 0;
    unsigned device_buffer_ms_ = 0;
    std::atomic<uint64_t> pulls_{0};  // blocks the device has taken
    bool playing_ = false;
    bool gone_ = false;  // the device stopped taking sound: said once, given nothing more
    std::string why_;
    SayLine say_;
};

}  // namespace emulated::sound
