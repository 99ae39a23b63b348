// What the speaker hooks tell the renderer: the speaker input's level from a PIT clock on, and
// how far emulated time is final. One producer (the speaker's hooks, inside the machine's
// interrupts or in main with them held off) and one consumer (the render thread); neither ever
// waits.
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

// A bounded ring. push() and pop() are wait-free and async-signal-safe: an event becomes
// visible only once it is written whole, so a signal that lands in the middle of a push
// leaves nothing half-written behind.
class EventQueue
{
  public:
    explicit EventQueue(size_t capacity_log2)
        : mask_((size_t{1} << capacity_log2) - 1), slots_(new SpeakerEvent[mask_ + 1])
    {
    }

    bool push(const SpeakerEvent &event)
    {
        size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail - head_.load(std::memory_order_acquire) > mask_) {
            return false;
        }
        slots_[tail & mask_] = event;
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    bool pop(SpeakerEvent &event)
    {
        size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) {
            return false;
        }
        event = slots_[head & mask_];
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

  private:
    static_assert(std::atomic<size_t>::is_always_lock_free);
    size_t mask_;
    std::unique_ptr<SpeakerEvent[]> slots_;
    alignas(64) std::atomic<size_t> tail_{0};
    alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace emulated::sound
