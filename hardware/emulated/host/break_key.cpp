// The user's break key on the host: SIGINT, SIGTERM and SIGHUP. During playback a break only
// asks the player to stop, so that it puts the machine back first; then it ends the process
// as it would have at once.

#include <csignal>
#include <cstdio>

#include "host/interrupt_clock.h"
#include "host/pc.h"
#include "host/process_end.h"
#include "sound/speaker.h"

using namespace emulated;

namespace
{

volatile sig_atomic_t deferred_break = 0;

// The break silences the sound card at once. Not restarting: a blocked write (standard output
// to a pipe that nobody reads, a terminal held with Ctrl-S) must not keep the player from
// seeing the break. From the break on, the interrupt signal stops restarting such writes too,
// so that none of the player's later prints (the line feed, the last flush) can keep the
// process from ending.
void on_deferred_break(int signal_number)
{
    speaker_break_now();  // the speaker falls silent at once, not when the queue has played
    if (deferred_break == 0) {
        deferred_break = signal_number;
    }
    struct sigaction action;
    if (sigaction(interrupt_signal(), nullptr, &action) == 0) {
        action.sa_flags &= ~SA_RESTART;
        sigaction(interrupt_signal(), &action, nullptr);
    }
}

void set_break_handlers(void (*handler)(int), bool restart)
{
    for (int signal_number : break_signals) {
        take_signal(signal_number, handler, restart);
    }
}

}  // namespace

void defer_break()
{
    set_break_handlers(on_deferred_break, false);
}

bool break_requested()
{
    return deferred_break != 0;
}

void resume_break()
{
    set_break_handlers(on_ending_signal, true);
    if (deferred_break != 0) {
        fflush(stdout);
        die_by(deferred_break);
    }
}
