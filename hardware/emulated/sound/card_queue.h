// What lies between the render thread and the sound card: a ring of samples that the card
// takes from at the device's pace (SDL's audio thread, or the render thread itself as the
// server asks), held at a steady level by a rate trim that the renderer of the card's sound
// takes (Renderer::set_rate_trim: the samples are taken at the device's own instants, and
// nothing resamples them), so that the sound follows the device's clock and stays a fixed,
// short time behind the machine.
//
// The device's clock is not the machine's: a sound card runs a few hundred parts per million
// fast or slow, and without the trim the ring would fill or run dry over a long file. The trim
// is small (at most max_trim), far below a pitch change anyone hears, and the capture never
// takes it.
//
// The rules at the device's end keep the sound in step with the machine:
// - the device never waits: when the ring runs dry it plays silence, and what it missed is
//   skipped once the samples arrive, so a late render is a short gap and not a delay for the
//   rest of the file;
// - more than lag_bound in the ring (the whole process was stopped, the device's thread was
//   held up) is dropped down to the start level: sound that late is not played at all;
// - after silence_now() the device plays nothing more.
//
// Both sides pass the time (seconds on one steady clock) with each call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace emulated::sound
{

class CardQueue
{
  public:
    struct Timing {
        unsigned rate_hz = 48000;
        // The device starts once the ring holds this much; the level it then settles at is
        // the one the trim holds.
        unsigned start_ms = 40;
        unsigned lag_bound_ms = 100;  // more than this in the ring is dropped
    };
    // The largest rate trim, as a fraction: 2,000 ppm is 3.5 cents, a sound card's clock is
    // off by a tenth to a half of that.
    static constexpr double max_trim = 0.002;

    explicit CardQueue(const Timing &timing);
    CardQueue(const CardQueue &) = delete;
    CardQueue &operator=(const CardQueue &) = delete;

    // --- the render thread's side ---
    // The next rendered samples, put in the ring. Never waits; what finds the ring full is
    // dropped (the device's thread is not running: it would drop them anyway).
    void push(const int16_t *samples, size_t count, double now);
    // No more samples come: the device may start, whatever the level.
    void finish();
    // The ring has held the start level: the device may start.
    bool primed() const { return primed_; }
    // The rate trim for the samples rendered next (positive: fewer samples).
    double trim() const { return trim_; }

    // --- the device's side ---
    // Fills `out` with the next `count` samples: what the ring holds, silence for the rest.
    void pull(int16_t *out, size_t count, double now);

    // --- any thread, or a signal handler: async-signal-safe ---
    void silence_now() { silenced_.store(true, std::memory_order_release); }
    bool silenced() const { return silenced_.load(std::memory_order_acquire); }

    // Either side.
    size_t level() const
    {
        return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
    }
    bool empty() const { return level() == 0; }

    // What went wrong on the way, for the figures and the tests.
    struct Counts {
        uint64_t underruns = 0;     // times the device found the ring dry while sound was due
        uint64_t missed = 0;        // silent samples it played then
        uint64_t skipped = 0;       // samples skipped to make up for those
        uint64_t dropped_late = 0;  // samples dropped above the bound
        uint64_t dropped_full = 0;  // samples that found the ring full
    };
    Counts counts() const;

  private:
    void put(const int16_t *samples, size_t count);
    double device_position(double now) const;
    void follow(double now);

    const size_t start_;
    const size_t lag_bound_;
    const double rate_hz_;

    // The trim's controller, a proportional and an integral part, on the delay between what
    // has been rendered and where the device is playing: the ring's level with the bursts of
    // both sides smoothed out (the renderer hands over sound every few milliseconds, the
    // device takes it in blocks of 21 ms, and the level alone would swing by that much).
    bool primed_ = false;
    double settle_until_ = 0;  // the delay's first mean, the mark, is taken until then
    double settle_sum_ = 0;
    size_t settle_count_ = 0;
    double mark_ = 0;
    uint64_t dropped_seen_ = 0;
    double smoothed_ = 0;
    double last_ = 0;
    double integral_ = 0;
    double trim_ = 0;

    const size_t mask_;
    std::unique_ptr<int16_t[]> ring_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
    std::atomic<bool> silenced_{false};
    std::atomic<size_t> keep_{0};  // the mark, for the device's side

    // Where the device's last block ended and when it took it, for the render thread: written
    // under a sequence count (odd while it changes).
    std::atomic<uint64_t> taken_sequence_{0};
    std::atomic<size_t> taken_end_{0};
    std::atomic<double> taken_at_{-1};
    std::atomic<double> block_seconds_{0};

    // Written by one side each, read by counts().
    std::atomic<uint64_t> underruns_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> dropped_late_{0};
    std::atomic<uint64_t> dropped_full_{0};
    uint64_t owed_ = 0;  // the device's side: silent samples not made up for yet
    bool dry_ = false;   // the device's side: the last pull found the ring dry
};

}  // namespace emulated::sound
