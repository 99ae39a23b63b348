// The consumer side of the speaker on the Linux host: a thread of its own that takes the speaker
// events, renders them and hands the sound to the capture file and the sound card. The machine's
// side only pushes events and moves the known time on; it never waits for this side while it plays.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>

#include "sound/capture.h"
#include "sound/edges.h"
#include "sound/renderer.h"
#include "sound/say_line.h"
#include "sound/sound_card.h"
#include "sound/wake_descriptor.h"

namespace emulated::sound
{

class RenderThread final : public EdgeConsumer
{
  public:
    // Room for every edge of the longest file the player takes (two per sample), so that not
    // even a renderer that never got the processor during playback would lose one.
    static constexpr size_t queue_log2 = 18;

    // Either may be null. Takes them over. All the memory the thread needs is taken here.
    RenderThread(std::unique_ptr<CaptureFile> capture, std::unique_ptr<SoundCard> card,
                 SpeakerKind speaker = SpeakerKind::exact, SayLine say = say_plainly);
    ~RenderThread();
    RenderThread(const RenderThread &) = delete;
    RenderThread &operator=(const RenderThread &) = delete;

    const std::string &error() const { return error_.empty() ? renderer_.error() : error_; }

    // Starts the thread, with every signal blocked in it and a small stack of its own. 0, or
    // the errno that says why it cannot be started.
    int start();

    // The producer's side: async-signal-safe, never waits.
    void push(const SpeakerEvent &event) override
    {
        if (!events_.push(event)) {
            lost_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Every clock before `clock` is final: no event that comes later lies before it.
    void known_until(uint64_t clock) override
    {
        known_until_.store(clock, std::memory_order_release);
    }

    // A break: the sound card falls silent at once (the capture still gets everything).
    // Async-signal-safe.
    void break_now()
    {
        if (card_) {
            card_->break_now();
            wake();  // a card whose server holds sound drops it at once
        }
    }

    // Asks the thread to render what is left (up to the end event, else up to the known
    // time), complete the capture and let the sound card play out, then to end.
    void request_finish()
    {
        finish_requested_.store(true, std::memory_order_release);
        wake();
    }
    // Asks it to stop rendering at once: the capture is completed with what it holds, the
    // sound card closed without playing out. Async-signal-safe.
    void cut()
    {
        cut_requested_.store(true, std::memory_order_release);
        wake();
    }
    // Waits at most `ms` milliseconds for the thread to end; true once it has (or never ran).
    bool join_within(int ms);
    // Whether it was cut before it rendered everything.
    bool was_cut() const { return was_cut_.load(std::memory_order_acquire); }

    uint64_t lost_events() const { return lost_.load(std::memory_order_relaxed); }
    // The capture could not be written to its end, or the thread ran out of memory: it has
    // said so on standard error, once.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

  private:
    void wake() { post_wake(wake_fd_); }  // async-signal-safe
    static void *thread_main(void *self);
    void run();
    bool take_events();
    void pause();
    void render_to(uint64_t clock);
    void render_to(Renderer &renderer, uint64_t clock);
    Renderer &card_side() { return card_renderer_ ? *card_renderer_ : renderer_; }
    // Every edge and every step goes to each renderer: the card's, beside a capture's, renders
    // the same sound at its own instants.
    template <typename Call> void each_renderer(Call call)
    {
        call(renderer_);
        if (card_renderer_) {
            call(*card_renderer_);
        }
    }
    void deliver();
    void fail(const char *line);

    EventQueue events_{queue_log2};
    // Stored by main at every count: a line of its own, away from what this thread writes.
    alignas(64) std::atomic<uint64_t> known_until_{0};
    alignas(64) std::atomic<bool> finish_requested_{false};
    std::atomic<bool> cut_requested_{false};
    int wake_fd_ = -1;  // posted by request_finish(), cut() and a break: a pause ends
    std::string error_;
    std::atomic<bool> was_cut_{false};
    std::atomic<uint64_t> lost_{0};
    std::atomic<bool> failed_{false};

    // The capture's renderer, or the card's where there is no capture. Beside a capture the
    // card has one of its own: its samples follow the device's rate trim, which the capture's
    // never take.
    Renderer renderer_;
    std::unique_ptr<Renderer> card_renderer_;
    std::vector<int16_t> samples_;       // the renderer's last samples, on their way to the sinks
    std::vector<int16_t> card_samples_;  // the card's renderer's
    std::unique_ptr<CaptureFile> capture_;
    std::unique_ptr<SoundCard> card_;
    pthread_t thread_{};
    bool started_ = false;
    SayLine say_;
};

}  // namespace emulated::sound
