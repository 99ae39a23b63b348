#include "sound/sound_card.h"

#include <SDL.h>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "sound/renderer.h"

namespace emulated::sound
{

namespace
{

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

SoundCard::SoundCard() = default;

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
    QuietStderr quiet;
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

// SDL's audio thread: takes from the queue, never waits for the render thread.
void SoundCard::fill(void *self, uint8_t *stream, int length)
{
    static_cast<SoundCard *>(self)->queue_.pull(reinterpret_cast<int16_t *>(stream),
                                                static_cast<size_t>(length) / sizeof(int16_t),
                                                seconds_now());
}

void SoundCard::play(const std::vector<int16_t> &samples)
{
    if (device_ == 0 || samples.empty()) {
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

void SoundCard::drain_and_close()
{
    if (device_ == 0) {
        return;
    }
    queue_.flush();
    SDL_PauseAudioDevice(device_, 0);
    size_t queued = queue_.level();
    // However long the queue is, plus time for a device that is slow to start; a device that
    // has stopped taking samples altogether does not hold up the end of the process for long.
    uint32_t patience_ms = static_cast<uint32_t>(queued * 1000 / output_hz) + 1000;
    uint32_t started = SDL_GetTicks();
    while (!queue_.empty() && !queue_.silenced() && SDL_GetTicks() - started < patience_ms) {
        SDL_Delay(5);
    }
    // The device's own buffer, which the queue no longer counts, plays out too (after a break
    // there is only silence in it).
    if (!queue_.silenced()) {
        SDL_Delay(2 * device_buffer_ms_ + 20);
    }
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace emulated::sound
