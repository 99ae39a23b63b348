#include "sound/sound_card.h"

#include <SDL.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include "sound/renderer.h"
#include "sound/wake_descriptor.h"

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

// libpulse's objects. Its main loop is run by the thread that uses the card, the opening
// thread first and the render thread after it, never by two at once: a thread of libpulse's
// own would wake once per request, and wake the render thread, twice the wake-ups.
struct SoundCard::Pulse {
    pa_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    pa_stream *stream = nullptr;
    bool failed = false;  // the server went away, or refused the stream
    int drained = 0;      // 1: drained, 2: the drain failed
    bool cued = false;    // a request, a failure or the drain's answer came in this wait
    bool woken = false;   // the wake descriptor was posted in this wait
    int wake_fd = -1;
    int poll_limit_ms = -1;      // the wait's own bound, on top of libpulse's timers
    std::vector<int16_t> block;  // a request's samples, on their way to the server

    void note_state(bool good)
    {
        if (!good) {
            failed = true;
            cued = true;
        }
    }
};

SoundCard::~SoundCard()
{
    close_pulse();
    if (device_ != 0) {
        SDL_CloseAudioDevice(device_);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
}

bool SoundCard::open()
{
    // SDL_AUDIODRIVER names a driver of SDL's: the user wants SDL to play.
    const char *driver = std::getenv("SDL_AUDIODRIVER");
    if ((driver == nullptr || *driver == '\0') && open_pulse()) {
        return true;
    }
    return open_sdl();
}

namespace
{

// libpulse's poll, with the render thread's wake descriptor beside the server's: a break, the
// end of the run or a cut end the wait as a request does.
int poll_with_wake(pollfd *fds, unsigned long count, int timeout, void *userdata)
{
    auto &p = *static_cast<SoundCard::Pulse *>(userdata);
    if (p.poll_limit_ms >= 0 && (timeout < 0 || timeout > p.poll_limit_ms)) {
        timeout = p.poll_limit_ms;
    }
    constexpr unsigned long most = 15;
    if (p.wake_fd < 0 || count > most) {
        return poll(fds, count, timeout);
    }
    pollfd all[most + 1];
    std::copy(fds, fds + count, all);
    all[count] = {p.wake_fd, POLLIN, 0};
    int ready = poll(all, count + 1, timeout);
    if (ready <= 0) {
        return ready;
    }
    for (unsigned long i = 0; i < count; i++) {
        fds[i].revents = all[i].revents;
    }
    if (all[count].revents != 0) {
        drain_wake(p.wake_fd);
        p.woken = true;
        ready--;
    }
    return ready;
}

// Runs the loop until `done` or `ms` have passed (never, for ms < 0); false when the loop
// itself fails.
template <typename Done> bool run_loop_until(SoundCard::Pulse &p, long ms, Done done)
{
    double until = seconds_now() + static_cast<double>(ms) / 1000;
    while (!done()) {
        p.poll_limit_ms = -1;
        if (ms >= 0) {
            double left = until - seconds_now();
            if (left <= 0) {
                return true;
            }
            p.poll_limit_ms = static_cast<int>(left * 1000) + 1;
        }
        if (pa_mainloop_iterate(p.loop, 1, nullptr) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A server that speaks PulseAudio's protocol, where one answers; none is started for us.
bool SoundCard::open_pulse()
{
    auto pulse = std::make_unique<Pulse>();
    pulse->block.reserve(size_t{1} << 15);
    pulse->loop = pa_mainloop_new();
    if (pulse->loop == nullptr) {
        return false;
    }
    pa_mainloop_set_poll_func(pulse->loop, poll_with_wake, pulse.get());
    pulse->context = pa_context_new(pa_mainloop_get_api(pulse->loop), "bliptune");
    pulse_ = std::move(pulse);
    Pulse &p = *pulse_;
    if (p.context == nullptr ||
        pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        close_pulse();
        return false;
    }
    // Bounded by open_within's patience: this thread is left to it if the server never answers.
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    run_loop_until(p, -1, [&] {
        state = pa_context_get_state(p.context);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    bool opened = false;
    pa_sample_spec spec{PA_SAMPLE_S16NE, output_hz, 1};
    if (state == PA_CONTEXT_READY) {
        pa_proplist *properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "music");
        p.stream = pa_stream_new_with_proplist(p.context, "bliptune", &spec, nullptr, properties);
        pa_proplist_free(properties);
    }
    if (p.stream != nullptr) {
        pa_stream_set_write_callback(
            p.stream,
            [](pa_stream *, size_t, void *self) {
                auto *card = static_cast<SoundCard *>(self);
                card->pulls_.fetch_add(1, std::memory_order_acq_rel);
                card->pulse_->cued = true;
            },
            this);
        pa_buffer_attr wanted{};
        wanted.maxlength = static_cast<uint32_t>(-1);
        wanted.tlength = static_cast<uint32_t>(pa_usec_to_bytes(server_ms * 1000, &spec));
        // A server that ran dry (the process was stopped, or not scheduled) waits for a
        // request's worth before it plays on, rather than take what comes next as late.
        wanted.prebuf = static_cast<uint32_t>(pa_usec_to_bytes(request_ms * 1000, &spec));
        wanted.minreq = static_cast<uint32_t>(pa_usec_to_bytes(request_ms * 1000, &spec));
        wanted.fragsize = static_cast<uint32_t>(-1);
        auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(p.stream, nullptr, &wanted, flags, nullptr, nullptr) == 0) {
            pa_stream_state_t stream_state = PA_STREAM_UNCONNECTED;
            run_loop_until(p, -1, [&] {
                stream_state = pa_stream_get_state(p.stream);
                return stream_state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream_state);
            });
            opened = stream_state == PA_STREAM_READY;
        }
    }
    if (opened) {
        // From here on the server's end of the stream, or of the connection, is the card's
        // end: the render thread's wait ends with it.
        pa_context_set_state_callback(
            p.context,
            [](pa_context *context, void *pulse) {
                static_cast<Pulse *>(pulse)->note_state(
                    PA_CONTEXT_IS_GOOD(pa_context_get_state(context)));
            },
            &p);
        pa_stream_set_state_callback(
            p.stream,
            [](pa_stream *stream, void *pulse) {
                static_cast<Pulse *>(pulse)->note_state(
                    PA_STREAM_IS_GOOD(pa_stream_get_state(stream)));
            },
            &p);
        // What the server holds is what it obtained: another PULSE_LATENCY_MSEC gives
        // another share, and the queue starts at that share and its cushion.
        const pa_buffer_attr *obtained = pa_stream_get_buffer_attr(p.stream);
        device_buffer_ms_ = obtained != nullptr
                                ? static_cast<unsigned>(obtained->tlength / (2 * output_hz / 1000))
                                : server_ms;
        CardQueue::Timing queue_timing = pulse_timing;
        queue_timing.start_ms = device_buffer_ms_ + pulse_timing.start_ms - server_ms;
        queue_ = std::make_unique<CardQueue>(queue_timing);
    }
    if (!opened) {
        close_pulse();
        return false;
    }
    return true;
}

void SoundCard::close_pulse()
{
    if (!pulse_) {
        return;
    }
    Pulse &p = *pulse_;
    if (p.stream != nullptr) {
        pa_stream_disconnect(p.stream);
        pa_stream_unref(p.stream);
    }
    if (p.context != nullptr) {
        pa_context_disconnect(p.context);
        pa_context_unref(p.context);
    }
    if (p.loop != nullptr) {
        pa_mainloop_free(p.loop);
    }
    pulse_.reset();
}

bool SoundCard::open_sdl()
{
    queue_ = std::make_unique<CardQueue>(timing);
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
    auto *card = static_cast<SoundCard *>(self);
    card->pulls_.fetch_add(1, std::memory_order_acq_rel);
    card->queue_->pull(reinterpret_cast<int16_t *>(stream),
                       static_cast<size_t>(length) / sizeof(int16_t), seconds_now());
}

void SoundCard::say_gone()
{
    if (!gone_) {
        say_(stopped_taking);
        gone_ = true;
    }
}

// What the server has room for, from the queue: silence where the queue has run dry, so that
// the sound stays in step with the machine (see CardQueue). At the start and at the end only
// what the queue holds: no silence before the first sound, nor after the last.
void SoundCard::feed_server(bool only_what_is_held)
{
    Pulse &p = *pulse_;
    size_t room = pa_stream_writable_size(p.stream);
    if (room == static_cast<size_t>(-1)) {
        return;
    }
    size_t count = std::min(room / sizeof(int16_t), p.block.capacity());
    if (only_what_is_held) {
        count = std::min(count, queue_->level());
    }
    if (count == 0) {
        return;
    }
    p.block.resize(count);
    queue_->pull(p.block.data(), count, seconds_now());
    pa_stream_write(p.stream, p.block.data(), count * sizeof(int16_t), nullptr, 0,
                    PA_SEEK_RELATIVE);
}

// A stream that starts is mixed into what the sink has already made (the server rewinds the
// sink to let it in at once), and a sink's monitor has handed that on already: its first
// milliseconds were not heard there. A little silence first takes their place.
void SoundCard::lead_in()
{
    Pulse &p = *pulse_;
    p.block.assign(lead_in_ms * output_hz / 1000, 0);
    pa_stream_write(p.stream, p.block.data(), p.block.size() * sizeof(int16_t), nullptr, 0,
                    PA_SEEK_RELATIVE);
}

void SoundCard::follow_break()
{
    if (!pulse_ || flushed_ || !queue_->silenced()) {
        return;
    }
    flushed_ = true;
    pa_operation *flushing = pa_stream_flush(pulse_->stream, nullptr, nullptr);
    if (flushing != nullptr) {
        pa_operation_unref(flushing);
    }
    pa_operation *corking = pa_stream_cork(pulse_->stream, 1, nullptr, nullptr);
    if (corking != nullptr) {
        pa_operation_unref(corking);
    }
    // Sent now: the next wait may be a while off, or never come.
    pa_mainloop_iterate(pulse_->loop, 0, nullptr);
}

void SoundCard::play(const std::vector<int16_t> &samples)
{
    if (pulse_) {
        if (gone_) {
            return;
        }
        if (pulse_->failed) {
            say_gone();
            return;
        }
        if (queue_->silenced()) {
            follow_break();
            return;
        }
        if (!samples.empty()) {
            queue_->push(samples.data(), samples.size(), seconds_now());
        }
        if (!playing_ && !queue_->primed()) {
            return;
        }
        if (!playing_) {
            lead_in();
        }
        feed_server(!playing_);
        if (!playing_) {
            pa_operation *starting = pa_stream_cork(pulse_->stream, 0, nullptr, nullptr);
            if (starting != nullptr) {
                pa_operation_unref(starting);
            }
            playing_ = true;
        }
        // Sent now, not with the thread's next wait: a pass with new edges may come first.
        pa_mainloop_iterate(pulse_->loop, 0, nullptr);
        return;
    }
    if (device_ == 0 || gone_ || samples.empty()) {
        return;
    }
    if (playing_ && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
        say_gone();
        return;
    }
    queue_->push(samples.data(), samples.size(), seconds_now());
    // The device starts once the queue holds its level, and never stops while it plays: a
    // dry queue is a short gap, not a wait for a new cushion.
    if (!playing_ && queue_->primed()) {
        SDL_PauseAudioDevice(device_, 0);
        playing_ = true;
    }
}

void SoundCard::wake_on(int fd)
{
    if (pulse_) {
        pulse_->wake_fd = fd;
    }
}

void SoundCard::wait_for_cue(long ms)
{
    Pulse &p = *pulse_;
    p.cued = false;
    p.woken = false;
    if (!run_loop_until(p, ms, [&] { return p.cued || p.woken; })) {
        p.failed = true;
    }
}

// The queue's last samples, as the server asks for them, then the server's drain: its answer
// comes once it has played them.
void SoundCard::drain_pulse(const std::atomic<bool> &cut)
{
    Pulse &p = *pulse_;
    auto stopped = [&] {
        return queue_->silenced() || cut.load(std::memory_order_relaxed) || p.failed;
    };
    queue_->finish();
    if (!playing_) {
        lead_in();
    }
    feed_server(true);
    if (!playing_) {
        pa_operation *starting = pa_stream_cork(p.stream, 0, nullptr, nullptr);
        if (starting != nullptr) {
            pa_operation_unref(starting);
        }
        playing_ = true;
    }
    size_t level = queue_->level();
    double moved_at = seconds_now();
    while (!queue_->empty() && !stopped()) {
        wait_for_cue(20);
        feed_server(true);
        if (queue_->level() != level) {
            level = queue_->level();
            moved_at = seconds_now();
        } else if (seconds_now() - moved_at >= stall_ms / 1000.0) {
            say_gone();
            return;
        }
    }
    if (!stopped()) {
        pa_operation *draining = pa_stream_drain(
            p.stream,
            [](pa_stream *, int success, void *self) {
                auto *card = static_cast<SoundCard *>(self);
                card->pulse_->drained = success ? 1 : 2;
                card->pulse_->cued = true;
            },
            this);
        double since = seconds_now();
        while (draining != nullptr && p.drained == 0 && !stopped()) {
            if (seconds_now() - since >= stall_ms / 1000.0 + device_buffer_ms_ / 1000.0) {
                say_gone();
                pa_operation_unref(draining);
                return;
            }
            wait_for_cue(20);
        }
        if (draining != nullptr) {
            pa_operation_unref(draining);
        }
    }
    if (p.failed) {
        say_gone();
    }
    follow_break();
    close_pulse();
}

void SoundCard::drain_and_close(const std::atomic<bool> &cut)
{
    if (pulse_) {
        if (gone_ || pulse_->failed) {
            if (playing_) {
                say_gone();
            }
            // Closing it asks nothing more of a server that has gone.
            close_pulse();
            return;
        }
        drain_pulse(cut);
        return;
    }
    if (device_ == 0) {
        return;
    }
    if (!gone_ && playing_ && SDL_GetAudioDeviceStatus(device_) == SDL_AUDIO_STOPPED) {
        say_gone();
    }
    if (gone_) {
        // Closing it asks nothing more of a server that has gone.
        SDL_CloseAudioDevice(device_);
        device_ = 0;
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    queue_->finish();
    SDL_PauseAudioDevice(device_, 0);
    size_t level = queue_->level();
    uint32_t moved_at = SDL_GetTicks();
    while (!queue_->empty() && !queue_->silenced() && !cut.load(std::memory_order_relaxed)) {
        SDL_Delay(5);
        if (queue_->level() != level) {
            level = queue_->level();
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
    while (pulls_.load(std::memory_order_acquire) == pulls && !queue_->silenced() &&
           !cut.load(std::memory_order_relaxed) && SDL_GetTicks() - since < 3 * device_buffer_ms_) {
        SDL_Delay(1);
    }
    SDL_CloseAudioDevice(device_);
    device_ = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace emulated::sound
