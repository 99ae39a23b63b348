// The host's sound card: the rendered samples, played at the device's pace from a queue held a
// short, steady time behind the machine (sound/card_queue.h).
//
// Two clients. Where a sound server speaks PulseAudio's protocol (PulseAudio itself, and
// PipeWire's PulseAudio server) libpulse's asynchronous API, its main loop run by the render
// thread: the server asks for a block when it has room for one, and that request is the render
// thread's cue, so that a block of sound costs one wake-up of one thread. Everywhere else, or where
// SDL_AUDIODRIVER names a driver of SDL's, SDL2, whose audio thread takes the queue's samples in
// blocks of its own.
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
    // SDL's own buffer: a few tens of milliseconds, so that a sound server that gets the
    // processor late now and then still has something to play, and a break is heard within
    // about two of these.
    static constexpr unsigned device_samples = 1024;  // 21.3 ms at 48 kHz
    // The queue's start level and bound (see CardQueue) under SDL: the cushion against a late
    // render on top of the device's buffer, and how late sound may be before it is dropped.
    // The render thread feeds SDL's queue every 5 ms, so the cushion is all the queue has
    // against a render thread that gets the processor late: 55 ms of it (the first sound then
    // comes some 80 ms after the machine's first port write), and as much again above it
    // before sound counts as late.
    static constexpr CardQueue::Timing timing{48000, 55, 130};

    // Through libpulse. The server is asked to hold `server_ms` of sound in all (its own
    // buffer and the sink's latency: a client that comes that much late is still in time) and
    // to ask for more each time it has room for `request_ms`, which sets the wake-ups: 35 to
    // 50 a second. Asked for 30 ms, PipeWire's PulseAudio server granted so much more that the
    // first sound came 120 ms late. PulseAudio and PipeWire's PulseAudio server grant some 50 ms of
    // it. The sink's latency is half of what lies above two requests: asked for 40 ms in all, a
    // null sink had none, and its server woke a thousand times a second. A PULSE_LATENCY_MSEC that
    // the user set stands in for server_ms (libpulse reads it). The queue starts at what the server
    // granted and a cushion of 25 ms on top of it: the machine hands its edges on every 10 ms
    // (host/interrupt_clock.cpp), the render thread renders them when the server asks, and
    // what it renders goes to the server at once.
    static constexpr unsigned server_ms = 60;
    static constexpr unsigned request_ms = 20;
    // More than 80 ms in the queue (after Ctrl-Z and fg) is dropped: the queue holds 25 to 55
    // ms in its steady state, the server the rest.
    static constexpr CardQueue::Timing pulse_timing{48000, server_ms + 25, 80};

    explicit SoundCard(SayLine say = say_plainly);
    ~SoundCard();
    SoundCard(const SoundCard &) = delete;
    SoundCard &operator=(const SoundCard &) = delete;

    const std::string &why() const { return why_; }

    // Opens the default output device for 16-bit mono at 48 kHz (converted where the device
    // wants something else), in a thread of its own, waited for at most `ms` milliseconds and
    // only while `gives_way` (polled every few milliseconds) says false: a sound server that
    // does not answer must not hold up the start, nor a break. After `failed` and `no_thread`,
    // why() says why. After `no_answer` or `gave_way` the thread may still be inside the
    // client library: the card must then live on for good, and why() is not to be read.
    enum class Opening { opened, failed, no_answer, gave_way, no_thread };
    Opening open_within(unsigned ms, bool (*gives_way)());

    // Whether the card's requests drive the render thread: then it renders when the server
    // wants sound, not on a beat of its own, and it waits in wait_for_cue.
    bool drives_rendering() const { return pulse_ != nullptr; }
    bool playing() const { return playing_; }
    // Before the render thread starts: a descriptor that ends wait_for_cue once readable (an
    // eventfd; the wait reads it empty).
    void wake_on(int fd);
    // The render thread's wait while the card drives it: until the server asks for a block,
    // goes away or answers the drain, the wake descriptor is posted, or `ms` have passed.
    void wait_for_cue(long ms);

    // libpulse's side (sound_card.cpp).
    struct Pulse;

    // The render thread's side. A device that the client finds gone (a sound server that
    // ended, a device unplugged) is said once, on standard error, and given nothing more.
    void play(const std::vector<int16_t> &samples);
    // Under libpulse, after a break: what the server holds is dropped, so that the break is
    // heard at once and not a server's buffer later.
    void follow_break();
    // Lets the device play out what it has been given (nothing after a break, nor once `cut`
    // is set), then closes it. A device that takes nothing for stall_ms (a sound server that
    // stopped answering) is given up, with one line on standard error, and left open: closing
    // it would wait for the server too.
    void drain_and_close(const std::atomic<bool> &cut);
    static constexpr uint32_t stall_ms = 2000;

    // Async-signal-safe: from now on the device plays silence.
    void break_now()
    {
        if (queue_) {
            queue_->silence_now();
        }
    }

    CardQueue::Counts counts() const { return queue_ ? queue_->counts() : CardQueue::Counts{}; }
    // The rate trim that the samples rendered next take, so that they follow the device's clock
    // (CardQueue::trim).
    double rate_trim() const { return queue_ ? queue_->trim() : 0.0; }

  private:
    // Opens the default output device (see open_within). False, with why() set, when there is
    // none.
    bool open();
    bool open_pulse();
    bool open_sdl();
    static void fill(void *self, uint8_t *stream, int length);
    // libpulse's side, in the thread that runs its main loop.
    void feed_server(bool to_the_end);
    void lead_in();
    static constexpr unsigned lead_in_ms = 5;
    void drain_pulse(const std::atomic<bool> &cut);
    void close_pulse();
    void say_gone();

    std::unique_ptr<CardQueue> queue_;
    std::unique_ptr<Pulse> pulse_;
    unsigned device_ = 0;
    unsigned device_buffer_ms_ = 0;
    std::atomic<uint64_t> pulls_{0};  // blocks the device has taken
    bool playing_ = false;
    bool flushed_ = false;  // after a break, the server's sound dropped
    bool gone_ = false;     // the device stopped taking sound: said once, given nothing more
    std::string why_;
    SayLine say_;
};

}  // namespace emulated::sound
