#include "sound_output.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace emulated::sound
{

SoundOutput::SoundOutput(std::unique_ptr<CaptureFile> capture, std::unique_ptr<SoundCard> card)
    : capture_(std::move(capture)), card_(std::move(card))
{
}

SoundOutput::~SoundOutput()
{
    finish();
}

bool SoundOutput::start()
{
    // The interrupt signal and the break signals are for main alone: a thread that took one
    // would run the machine's handler beside main.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    started_ = pthread_create(&thread_, nullptr, thread_main, this) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started_;
}

void SoundOutput::finish()
{
    if (!started_) {
        return;
    }
    finish_requested_.store(true, std::memory_order_release);
    // The end can come from a signal that interrupted main anywhere, even inside a lock that
    // the render thread then waits for: the process must end all the same, so the wait is
    // bounded (rendering what is left takes a fraction of a second).
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    if (pthread_timedjoin_np(thread_, nullptr, &deadline) != 0) {
        static const char message[] =
            "bliptune: the speaker did not finish: the sound may be incomplete\n";
        ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
        (void)ignored;
    }
    started_ = false;
}

void *SoundOutput::thread_main(void *self)
{
    static_cast<SoundOutput *>(self)->run();
    return nullptr;
}

void SoundOutput::run()
{
    for (;;) {
        // In this order: whatever the producer did before it asked us to finish, or before it
        // moved the known time on, is in the queue by the time we look.
        bool finishing = finish_requested_.load(std::memory_order_acquire);
        uint64_t known = known_until_.load(std::memory_order_acquire);
        bool busy = take_events();
        if (finishing) {
            renderer_.finish(known);
            deliver();
            break;
        }
        uint64_t before = renderer_.cursor();
        renderer_.render_until(known);
        busy = busy || renderer_.cursor() != before;
        deliver();
        if (!busy) {
            timespec pause{0, 1'000'000};
            nanosleep(&pause, nullptr);
        }
    }
    if (capture_) {
        capture_->close();
    }
    if (card_) {
        card_->drain_and_close();
    }
}

bool SoundOutput::take_events()
{
    bool any = false;
    SpeakerEvent event;
    while (events_.pop(event)) {
        any = true;
        switch (event.kind) {
        case SpeakerEvent::begin:
            renderer_.begin(event.clock, event.high);
            break;
        case SpeakerEvent::level:
            renderer_.set_level(event.clock, event.high);
            break;
        case SpeakerEvent::end:
            renderer_.finish(event.clock);
            break;
        }
    }
    return any;
}

void SoundOutput::deliver()
{
    std::vector<int16_t> samples = renderer_.take();
    if (samples.empty()) {
        return;
    }
    if (capture_) {
        capture_->write(samples);
    }
    if (card_) {
        card_->play(samples);
    }
}

}  // namespace emulated::sound
