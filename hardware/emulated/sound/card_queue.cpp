#include "sound/card_queue.h"

#include <algorithm>
#include <cmath>

namespace emulated::sound
{

namespace
{

constexpr size_t ring_log2 = 15;     // 0.68 s at 48 kHz, well above any bound
constexpr double settling_s = 1.0;   // the delay at the start: its mean over this long
constexpr double smoothing_s = 0.5;  // of the delay the trim follows
// The controller's gains: a loop of 0.15 rad/s, damped at 0.7, that settles in some twenty
// seconds and lets a device 1,000 ppm off take a few milliseconds from the level on the way.
// A delay 10 ms off asks for 2,100 ppm at once, and every second it stays off by that much
// adds 225 ppm.
constexpr double proportional = 0.21;     // per second
constexpr double integral_gain = 0.0225;  // per second squared

size_t samples_for_ms(unsigned rate_hz, unsigned ms)
{
    return static_cast<size_t>(rate_hz) * ms / 1000;
}

}  // namespace

CardQueue::CardQueue(const Timing &timing)
    : start_(samples_for_ms(timing.rate_hz, timing.start_ms)),
      lag_bound_(samples_for_ms(timing.rate_hz, timing.lag_bound_ms)), rate_hz_(timing.rate_hz),
      mask_((size_t{1} << ring_log2) - 1), ring_(new int16_t[mask_ + 1])
{
    keep_.store(start_, std::memory_order_relaxed);
}

void CardQueue::push(const int16_t *samples, size_t count, double now)
{
    if (silenced()) {
        return;
    }
    put(samples, count);
    if (!primed_ && level() >= start_) {
        primed_ = true;
    }
    if (primed_) {
        follow(now);
    }
}

// Where the device is playing now, in ring positions: the end of its last block, moved on at
// the nominal rate since it took it, up to the block's length (a device that stopped taking
// stays where it was).
double CardQueue::device_position(double now) const
{
    for (int tries = 0; tries < 1000; tries++) {
        uint64_t before = taken_sequence_.load(std::memory_order_acquire);
        size_t end = taken_end_.load(std::memory_order_relaxed);
        double at = taken_at_.load(std::memory_order_relaxed);
        double block = block_seconds_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && taken_sequence_.load(std::memory_order_relaxed) == before) {
            if (at < 0) {
                return static_cast<double>(head_.load(std::memory_order_acquire));
            }
            double since = std::clamp(now - at, 0.0, block);
            return static_cast<double>(end) - (block - since) * rate_hz_;
        }
    }
    return static_cast<double>(head_.load(std::memory_order_acquire));  // held up mid-write
}

void CardQueue::follow(double now)
{
    // The delay, in samples: from where the device plays to the last sample rendered.
    double delay =
        static_cast<double>(tail_.load(std::memory_order_relaxed)) - device_position(now);
    // Sound dropped as too late (after a stop, or a device held up): the delay starts anew
    // from there, and is taken again as the mark; the trim keeps what it knows of the device.
    uint64_t dropped = dropped_late_.load(std::memory_order_relaxed);
    if (dropped != dropped_seen_) {
        dropped_seen_ = dropped;
        settle_count_ = 0;
        settle_sum_ = 0;
    }
    if (settle_count_ == 0) {
        settle_until_ = now + settling_s;
        last_ = now;
    }
    if (now < settle_until_ || settle_count_ == 0) {
        // The delay the queue starts with depends on where in a burst the device started; it
        // becomes the mark rather than be trimmed away, so that it stays what it was.
        settle_sum_ += delay;
        settle_count_++;
        mark_ = smoothed_ = settle_sum_ / static_cast<double>(settle_count_);
        keep_.store(static_cast<size_t>(mark_), std::memory_order_relaxed);
        last_ = now;
        return;
    }
    double seconds = std::clamp(now - last_, 0.0, 0.1);
    last_ = now;
    smoothed_ += std::min(1.0, seconds / smoothing_s) * (delay - smoothed_);
    // A delay far off the mark is a stall still being dropped, not the device's clock.
    double error = std::clamp((smoothed_ - mark_) / rate_hz_, -0.02, 0.02);
    double wanted = proportional * error + integral_;
    // The integral stops growing while the trim stands at its bound.
    if (std::fabs(wanted) < max_trim || wanted * error < 0) {
        integral_ = std::clamp(integral_ + integral_gain * error * seconds, -max_trim, max_trim);
    }
    trim_ = std::clamp(proportional * error + integral_, -max_trim, max_trim);
}

void CardQueue::finish()
{
    primed_ = true;  // whatever the level, this is all there will be
}

void CardQueue::put(const int16_t *samples, size_t count)
{
    size_t tail = tail_.load(std::memory_order_relaxed);
    size_t room = mask_ + 1 - (tail - head_.load(std::memory_order_acquire));
    size_t fits = std::min(count, room);
    size_t at = tail & mask_;
    size_t first = std::min(fits, mask_ + 1 - at);  // up to the ring's end, then from its start
    std::copy_n(samples, first, ring_.get() + at);
    std::copy_n(samples + first, fits - first, ring_.get());
    tail_.store(tail + fits, std::memory_order_release);
    if (fits < count) {
        dropped_full_.fetch_add(count - fits, std::memory_order_relaxed);
    }
}

void CardQueue::pull(int16_t *out, size_t count, double now)
{
    size_t head = head_.load(std::memory_order_relaxed);
    size_t tail = tail_.load(std::memory_order_acquire);
    if (silenced()) {
        std::fill_n(out, count, int16_t{0});
        head_.store(tail, std::memory_order_release);
        return;
    }
    size_t held = tail - head;
    // What the device keeps when it drops or skips: the delay the trim holds (which is what
    // the ring holds, on average, when the device takes a block).
    size_t keep = std::max(keep_.load(std::memory_order_relaxed), count);
    if (held > lag_bound_ && held > keep) {
        dropped_late_.fetch_add(held - keep, std::memory_order_relaxed);
        head = tail - keep;
        held = keep;
        owed_ = 0;  // dropping has put the sound back in step
    } else if (owed_ > 0 && held > keep) {
        size_t skip = std::min<size_t>(owed_, held - keep);
        skipped_.fetch_add(skip, std::memory_order_relaxed);
        owed_ -= skip;
        head += skip;
        held -= skip;
    }
    size_t given = std::min(count, held);
    for (size_t i = 0; i < given; i++) {
        out[i] = ring_[(head + i) & mask_];
    }
    std::fill_n(out + given, count - given, int16_t{0});
    head_.store(head + given, std::memory_order_release);
    if (given < count) {
        if (!dry_) {
            underruns_.fetch_add(1, std::memory_order_relaxed);
        }
        missed_.fetch_add(count - given, std::memory_order_relaxed);
        // Bounded: beyond the bound, the rule above puts the sound back in step anyway.
        owed_ = std::min(owed_ + (count - given), lag_bound_);
    }
    dry_ = given < count;

    // Where the device now plays to: the end of this block, silence included, counted in ring
    // positions (the silence stands for samples still owed).
    taken_sequence_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    taken_end_.store(head + given + (count - given), std::memory_order_relaxed);
    taken_at_.store(now, std::memory_order_relaxed);
    block_seconds_.store(static_cast<double>(count) / rate_hz_, std::memory_order_relaxed);
    taken_sequence_.fetch_add(1, std::memory_order_release);
}

CardQueue::Counts CardQueue::counts() const
{
    return {underruns_.load(std::memory_order_relaxed), missed_.load(std::memory_order_relaxed),
            skipped_.load(std::memory_order_relaxed), dropped_late_.load(std::memory_order_relaxed),
            dropped_full_.load(std::memory_order_relaxed)};
}

}  // namespace emulated::sound
