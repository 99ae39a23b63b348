#include "sound/render_thread.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace emulated::sound
{

namespace
{

// Enough for libpulse's and our own frames, with room for the sanitizers' larger ones.
constexpr size_t thread_stack_bytes = 512 * 1024;

// At most this much emulated time (55 ms, 2,637 samples) is rendered before its samples go on,
// so that the samples waiting for the sinks always fit the room taken up front.
constexpr uint64_t render_step_clocks = 65536;
// Samples handed on together (85 ms) when the rendering runs ahead of real time: with one
// step more they still fit the room.
constexpr size_t deliver_at = 4096;
static_assert(deliver_at + 2 * 2637 < Renderer::samples_room);

}  // namespace

RenderThread::RenderThread(std::unique_ptr<CaptureFile> capture, std::unique_ptr<SoundCard> card,
                           SpeakerKind speaker, SayLine say)
    : renderer_(speaker), capture_(std::move(capture)), card_(std::move(card)), say_(say)
{
    samples_.reserve(Renderer::samples_room);
    if (capture_ && card_) {
        card_renderer_ = std::make_unique<Renderer>(speaker);
        card_samples_.reserve(Renderer::samples_room);
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        error_ = std::string("no descriptor for the rendering (") + std::strerror(errno) + ")";
    } else if (card_) {
        card_->wake_on(wake_fd_);
    }
}

RenderThread::~RenderThread()
{
    request_finish();
    cut();
    if (join_within(1000) && wake_fd_ >= 0) {
        close(wake_fd_);
    }
}

int RenderThread::start()
{
    // The process's signals are for its main thread alone: a thread that took one would run a
    // handler of the process beside main.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_attr_t attributes;
    if (int failure = pthread_attr_init(&attributes); failure != 0) {
        return failure;
    }
    pthread_attr_setstacksize(&attributes, thread_stack_bytes);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int failure = pthread_create(&thread_, &attributes, thread_main, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    started_ = failure == 0;
    return failure;
}

bool RenderThread::join_within(int ms)
{
    if (!started_) {
        return true;
    }
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1'000'000;
    deadline.tv_sec += ms / 1000 + deadline.tv_nsec / 1'000'000'000;
    deadline.tv_nsec %= 1'000'000'000;
    if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0) {
        return false;
    }
    started_ = false;
    return true;
}

void *RenderThread::thread_main(void *self)
{
    auto *output = static_cast<RenderThread *>(self);
    pthread_setname_np(pthread_self(), "bliptune sound");
    try {
        output->run();
    } catch (const std::bad_alloc &) {
        // The capture keeps what it has, with a header that counts it; the sound stops here.
        output->fail("bliptune: the speaker ran out of memory: the sound stops here");
        if (output->capture_) {
            output->capture_->close();
        }
    }
    return nullptr;
}

// Said without stdio: main may be anywhere, inside stdio's lock too.
void RenderThread::fail(const char *line)
{
    if (failed_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    say_(line);
}

void RenderThread::run()
{
    for (;;) {
        if (cut_requested_.load(std::memory_order_acquire)) {
            was_cut_.store(true, std::memory_order_release);
            break;
        }
        // In this order: whatever the producer did before it asked us to finish, or before it
        // moved the known time on, is in the queue by the time we look.
        bool finishing = finish_requested_.load(std::memory_order_acquire);
        uint64_t known = known_until_.load(std::memory_order_acquire);
        bool busy = take_events();
        if (finishing) {
            render_to(known);
            if (cut_requested_.load(std::memory_order_acquire)) {
                was_cut_.store(true, std::memory_order_release);
                break;
            }
            each_renderer([&](Renderer &renderer) { renderer.finish(known); });
            deliver();
            break;
        }
        uint64_t before = renderer_.cursor();
        render_to(known);
        busy = busy || renderer_.cursor() != before;
        deliver();
        if (!busy) {
            pause();
        }
    }
    if (capture_) {
        capture_->close();
    }
    if (card_) {
        card_->drain_and_close(cut_requested_);
    }
}

// Between two looks at the events: each look costs a wake-up, a write to the sinks and, after
// the pause, the renderer's table fetched anew from memory. A sound card whose server asks for
// each block (libpulse) is the cue: the thread waits in the card's own loop, renders what the
// machine has made by then when the server asks, and the server gets it at once, one wake-up a
// block. Until the card plays, and under SDL, whose device takes blocks of 21 ms from the queue
// in a thread of its own, the queue is fed every 5 ms: the device's first blocks, taken back to
// back, leave it low while it settles, and fed every 10 ms, or once per block just after the
// device took one, it ran dry on a loaded machine. A capture alone needs no haste, and takes a
// write every 200 ms. The end of the run, a cut or a break ends the pause at once.
void RenderThread::pause()
{
    if (card_ && card_->drives_rendering()) {
        card_->wait_for_cue(card_->playing() ? 100 : 5);
        return;
    }
    pollfd wake{wake_fd_, POLLIN, 0};
    poll(&wake, 1, card_ ? 5 : 200);
    // Posts that came while the thread rendered are answered by this one look.
    drain_wake(wake_fd_);
}

bool RenderThread::take_events()
{
    bool any = false;
    SpeakerEvent event;
    while (!cut_requested_.load(std::memory_order_relaxed) && events_.pop(event)) {
        any = true;
        if (event.kind != SpeakerEvent::begin) {
            render_to(event.clock);
        }
        each_renderer([&](Renderer &renderer) {
            switch (event.kind) {
            case SpeakerEvent::begin:
                renderer.begin(event.clock, event.high);
                break;
            case SpeakerEvent::level:
                renderer.set_level(event.clock, event.high);
                break;
            case SpeakerEvent::end:
                renderer.finish(event.clock);
                break;
            }
        });
    }
    return any;
}

// In steps: what is rendered never outgrows its room. The samples go on in batches (the pass
// of run() hands on the rest): every edge makes a sample or two, and a write per edge would cost
// far more than the rendering.
void RenderThread::render_to(uint64_t clock)
{
    each_renderer([&](Renderer &renderer) { render_to(renderer, clock); });
}

void RenderThread::render_to(Renderer &renderer, uint64_t clock)
{
    while (renderer.begun() && !renderer.finished() && renderer.cursor() < clock &&
           !cut_requested_.load(std::memory_order_relaxed)) {
        renderer.render_until(std::min(clock, renderer.cursor() + render_step_clocks));
        if (renderer.made() >= deliver_at) {
            deliver();
        }
    }
}

void RenderThread::deliver()
{
    renderer_.take(samples_);
    if (capture_ && !samples_.empty() && !capture_->write(samples_)) {
        fail(capture_->failure().c_str());
    }
    if (!card_) {
        return;
    }
    std::vector<int16_t> *for_card = &samples_;
    if (card_renderer_) {
        card_renderer_->take(card_samples_);
        for_card = &card_samples_;
    }
    // A card that asks for its blocks is answered even with nothing new: it then plays what
    // its queue holds, or silence, and a break is passed on to it.
    if (for_card->empty() && !card_->drives_rendering()) {
        return;
    }
    card_->play(*for_card);
    // The samples rendered next take the trim that this delivery left.
    card_side().set_rate_trim(card_->rate_trim());
}

}  // namespace emulated::sound
