// The render thread's wake-up: an eventfd that anything may post, a signal handler too, and that
// the waiting side, whichever loop it waits in (its own poll, or a sound server's client loop),
// reads empty once it is awake.
#pragma once

#include <cstdint>
#include <unistd.h>

namespace emulated::sound
{

// Async-signal-safe: an eventfd's count only goes up, and a full one is awake already.
inline void post_wake(int fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

// Every post so far is answered by this one wake-up. The descriptor is non-blocking.
inline void drain_wake(int fd)
{
    uint64_t posts;
    while (read(fd, &posts, sizeof posts) > 0) {
    }
}

}  // namespace emulated::sound
