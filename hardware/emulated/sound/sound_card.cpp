#include "sound/sound_card.h"

#include <SDL.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "sound/renderer.h"

namespace emulated::sound
{

namespace
{

constexpr size_t sdl_room = 8 * 1024 * 1024;

double seconds_now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Some of SDL's back ends (ALSA's library above all) print their own diagnostics on standard
// error while they look for a device; where there is none, our one line says all there is.
class QuietStderr
{
  public:
    QuietStderr() : saved_(dup(STDERR_FILENO))
    {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
    }
    ~QuietStderr()
    {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
        }
    }
    QuietStderr(const QuietStderr &) = delete;
    QuietStderr &operator=(const QuietStderr &) = delete;

  private:
    int saved_;
};

}  // namespace

SoundCard::SoundCard(SayLine say) : say_(say) {}

namespace
{
const char *const stopped_taking =
    "bliptune: the sound device stopped taking sound: the rest of it is not heard";
}

SoundCard::~SoundCard()
{
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SoundCard::open()
{
    if (!queue_.error().empty()) {
        why_ = queue_.error();
        return false;
    }
    // The process keeps its own handlers on the break signals; SDL must not turn them into
    // quit events.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_AUDIO_DEVICE_APP_NAME, "bliptune");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        why_ = SDL_GetError();
        return false;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = output_hz;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = device_samples;
    wanted.callback = fill;
    wanted.userdata = this;
    SDL_AudioSpec obtained{};
    device_ = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device_ == 0) {
        why_ = SDL_GetError();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    device_buffer_ms_ = obtained.samples * 1000u / static_cast<unsigned>(obtained.freq) + 1;
    return true;
}

SoundCard::Opening SoundCard::open_within(unsigned ms, bool (*gives_way)())
{
    // Shared with the opening thread, which may outlive this call: never freed then.
    struct Attempt {
        SoundCard *card;
        std::atomic<int> done{0};  // 1: opened, 2: failed
    };
    // SDL, short of memory while it starts, can crash instead of failing: it is started only
    // where well more than it takes (its libraries' data, its threads' stacks) is free.
    void *room = std::malloc(sdl_room);
    if (room == nullptr) {
        why_ = "Out of memory";
        return Opening::no_thread;
    }
    std::free(room);
    QuietStderr quiet;  // given back when the wait ends, even if SDL is still at work then
    auto *attempt = new Attempt{this};
    // The opening thread, and SDL's threads after it, take none of the process's signals. It
    // is one of SDL's own: SDL frees a thread's error text only when the thread is its own,
    // and a failed open always leaves one.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    SDL_Thread *thread = SDL_CreateThreadWithStackSize(
        [](void *self) -> int {
            auto *attempt = static_cast<Attempt *>(self);
            bool opened = attempt->card->open();
            attempt->done.store(opened ? 1 : 2, std::memory_order_release);
            return 0;
        },
        "bliptune open", 1024 * 1024, attempt);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (thread == nullptr) {
        delete attempt;
        why_ = SDL_GetError();  // a thread that cannot be made: the system's limit, or memory
        return Opening::no_thread;
    }
    SDL_DetachThread(thread);
    for (double start = seconds_now();;) {
        int done = attempt->done.load(std::memory_order_acquire);
        if (done != 0) {
            delete attempt;
            return done == 1 ? Opening::opened : Opening::failed;
        }
        // why() is the opening thread's to write from here on.
        if (gives_way != nullptr && gives_way()) {
            return Opening::gave_way;
        }
        if (seconds_now() - start >= ms / 1000.0) {
            return Opening::no_answer;
        }
        timespec pause{0, 2'000'000};
        nanosleep(&pause, nullptr);
    }
}

// SDL's audio thread: takes from the queue, never waits for the render thread.
void SoundCard::fill(void *self, uint8_t *stream, int length)
{
    static_cast<SoundCard *>(self)->pulls_.fetch_add(1, std::memory_order_acq_rel);
    static_cast<SoundCard *>(self)->queue_.pull(reinterpret_cast<int16_t *>(stream),
                                                static_cast<size_t>(length) / sizeof(int16_t),
                                                seconds_now());
}

void SoundCard::play(const std::vector<int16_t> &samples)
{
    if (device_ == 0 || gone_ || samples.empty()) {
        return;
    }
    if (playing_ && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
        say_(stopped_taking);
        gone_ = true;
        return;
    }
    queue_.push(samples.data(), samples.size(), seconds_now());
    // The device starts once the queue holds its level, and never stops while it plays: a
    // dry queue is a short gap, not a wait for a new cushion.
    if (!playing_ && queue_.primed()) {
        SDL_PauseAudioDevice(device_, 0);
        playing_ = true;
    }
}

void SoundCard::drain_and_close(const std::atomic<bool> &cut)
{
    if (device_ == 0) {
        return;
    }
    if (!gone_ && playing_ && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
        say_(stopped_taking);
        gone_ = true;
    }
    if (gone_) {
        // Closing it asks nothing more of a server that has gone.
        SDL_CloseAudioDevice(device_);
        device_ = 0;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    queue_.flush();
    SDL_PauseAudioDevice(device_, 0);
    size_t level = queue_.level();
    uint32_t moved_at = SDL_GetTicks();
    while (!queue_.empty() && !queue_.silenced() && !cut.load(std::memory_order_relaxed)) {
        SDL_Delay(5);
        if (queue_.level() != level) {
            level = queue_.level();
            moved_at = SDL_GetTicks();
        } else if (SDL_GetTicks() - moved_at >= stall_ms) {
            say_(stopped_taking);
            device_ = 0;
            return;
        }
    }
    // The last samples went to the server with the device's last block. Once the device asks
    // for its next, the server has taken that block in to play; closing the device then waits
    // two block periods (SDL's own wait) for the server to play what it holds. No fixed wait
    // of ours on top: the process ends as soon as its last sound has been played.
    uint64_t pulls = pulls_.load(std::memory_order_acquire);
    uint32_t since = SDL_GetTicks();
    while (pulls_.load(std::memory_order_acquire) == pulls && !queue_.silenced() &&
           !cut.load(std::memory_order_relaxed) && SDL_GetTicks() - since < 3 * device_buffer_ms_) {
        SDL_Delay(1);
    }
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace emulated::sound
