// What the speaker hooks tell the renderer: the speaker input's level from a PIT clock on, and
// how far emulated time is final. One producer (the speaker's hooks, inside the machine's
// interrupts or in main with them held off) and one consumer: on the Linux host the render
// thread, through a queue that neither side ever waits for; on the web host the page's
// renderer, in the same thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace emulated::sound
{

struct SpeakerEvent {
    enum Kind : uint8_t {
        begin,  // the first port write: the capture starts here, at `level`
        level,  // the speaker input is `level` from `clock` on
        end,    // the speaker bits were cleared: the capture ends here
    };
    uint64_t clock;
    Kind kind;
    bool high;
};

// Who takes the speaker input's edges, in the order the hooks make them. Its calls are made
// where the hooks run, so on the Linux host they must be async-signal-safe too.
class EdgeConsumer
{
  public:
    // The speaker input's next edge (or the begin or end of the sound).
    virtual void push(const SpeakerEvent &event) = 0;
    // Every clock before `clock` is final: no event that comes later lies before it.
    virtual void known_until(uint64_t clock) = 0;

  protected:
    ~EdgeConsumer() = default;
};

// A bounded ring. push() and pop() are wait-free and async-signal-safe: an event becomes
// visible only once it is written whole, so a signal that lands in the middle of a push
// leaves nothing half-written behind.
//
// An event takes 8 bytes in a slot, not the 16 of a SpeakerEvent: the producer writes each
// slot's memory for the first time, a page fault every 512 events and a cache line every 8,
// which cost the machine more than the push itself. The clock keeps 61 bits (61,000 years of
// emulated time).
class EventQueue
{
  public:
    static constexpr uint64_t largest_clock = (uint64_t{1} << 61) - 1;

    explicit EventQueue(size_t capacity_log2)
        : mask_((size_t{1} << capacity_log2) - 1), slots_(new uint64_t[mask_ + 1])
    {
    }

    bool push(const SpeakerEvent &event)
    {
        size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_seen_ > mask_) {
            head_seen_ = head_.load(std::memory_order_acquire);
            if (tail - head_seen_ > mask_) {
                return false;
            }
        }
        slots_[tail & mask_] = event.clock << 3 | uint64_t{event.kind} << 1 | event.high;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    bool pop(SpeakerEvent &event)
    {
        size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_seen_) {
            tail_seen_ = tail_.load(std::memory_order_acquire);
            if (head == tail_seen_) {
                return false;
            }
        }
        uint64_t slot = slots_[head & mask_];
        event = {slot >> 3, static_cast<SpeakerEvent::Kind>(slot >> 1 & 3), (slot & 1) != 0};
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

  private:
    static_assert(std::atomic<size_t>::is_always_lock_free);
    size_t mask_;
    std::unique_ptr<uint64_t[]> slots_;
    // Each side's index, and the other side's as it last read it, on a cache line of its own:
    // a side reads the other's line only when the index it has seen says the ring is full (or
    // empty), not at every event, which took a line written by the other thread each time.
    alignas(64) std::atomic<size_t> tail_{0};
    size_t head_seen_ = 0;  // the producer's
    alignas(64) std::atomic<size_t> head_{0};
    size_t tail_seen_ = 0;  // the consumer's
};

}  // namespace emulated::sound
