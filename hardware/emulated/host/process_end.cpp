#include "host/process_end.h"

#include <atomic>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "host/interrupt_clock.h"
#include "host/trace.h"
#include "machine/bios_timer.h"
#include "machine/machine.h"
#include "sound/speaker.h"

namespace emulated
{

namespace
{

std::atomic<int> ended{0};  // read by the threads too
volatile sig_atomic_t final_status = 0;
sigset_t ending_signals;  // those given on_ending_signal

void end_on(int signal_number)
{
    take_signal(signal_number, on_ending_signal, true);
    struct sigaction action {
    };
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler == on_ending_signal) {
        sigaddset(&ending_signals, signal_number);
    }
}

}  // namespace

void on_ending_signal(int signal_number)
{
    die_by(signal_number);
}

bool machine_ending()
{
    return ended != 0;
}

bool ending_signal_pending()
{
    sigset_t pending;
    sigpending(&pending);
    for (int signal_number = 1; signal_number < NSIG; signal_number++) {
        if (sigismember(&ending_signals, signal_number) == 1 &&
            sigismember(&pending, signal_number) == 1) {
            return true;
        }
    }
    return false;
}

void take_signal(int signal_number, void (*handler)(int), bool restart)
{
    struct sigaction action {
    };
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler == SIG_IGN) {
        return;
    }
    action.sa_handler = handler;
    action.sa_flags = restart ? SA_RESTART : 0;
    // Not inside another of the machine's handlers: the trace is written by one at a time.
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void end_machine_on_signals()
{
    sigemptyset(&ending_signals);
    for (int signal_number : break_signals) {
        end_on(signal_number);
    }
    for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                              SIGSYS, SIGTRAP, SIGSTKFLT, SIGIO, SIGPWR}) {
        end_on(signal_number);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
        if (signal_number != interrupt_signal()) {
            end_on(signal_number);
        }
    }
#if !defined(__SANITIZE_ADDRESS__)
    // A crash still gets its last trace line (the sanitizers report crashes their own way).
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        end_on(signal_number);
    }
#endif
}

namespace
{

int cut_by = 0;           // the signal that cut the regular end's wait for the sound
timespec patience_end{};  // when a signal's end stops waiting for the sound

// At the regular end: a signal that would end the process stops the wait for the sound, and
// is taken here, to end the process once the machine has ended.
bool ending_signal_taken()
{
    timespec now{};
    int signal_number = sigtimedwait(&ending_signals, nullptr, &now);
    if (signal_number > 0) {
        cut_by = signal_number;
        return true;
    }
    return false;
}

// At a signal's end: the sound so far is rendered for a moment, no longer.
bool patience_spent()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > patience_end.tv_sec ||
           (now.tv_sec == patience_end.tv_sec && now.tv_nsec >= patience_end.tv_nsec);
}

[[noreturn]] void end_by(int signal_number)
{
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action ends the process
}

// While the end waits for its sound, Ctrl-Z still stops the process, as it would have in
// playback.
void let_stop_signals_through(int how)
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal_number : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction action {
        };
        if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
            sigaddset(&stops, signal_number);
        }
    }
    pthread_sigmask(how, &stops, nullptr);
}

}  // namespace

int end_machine(bool by_signal, int status)
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    if (ended) {
        return final_status;
    }
    ended = 1;
    interrupt_clock_stop();
    if (by_signal) {
        clock_gettime(CLOCK_MONOTONIC, &patience_end);
        patience_end.tv_sec += signal_end_patience_s;
        speaker_finish(patience_spent);
    } else {
        let_stop_signals_through(SIG_UNBLOCK);
        speaker_finish(ending_signal_taken);
        let_stop_signals_through(SIG_BLOCK);
        if (cut_by != 0) {
            speaker_break_now();
            by_signal = true;
            status = cut_by;
        }
    }
    bool record_failed = speaker_record_failed() || trace_failed();
    if (!by_signal && status == 0 && record_failed) {
        status = 2;
    }
    FinalState state{machine.pit.mode(0), machine.pit.count(0), machine.port61.read(),
                     machine.vectors.name_of(machine.vectors.get(8)), bios_data_area.timer_ticks};
    trace_exit(machine.now, by_signal, status, state);
    if (!by_signal && status == 0 && trace_failed()) {
        status = 2;  // the last line itself could not be written
    }
    final_status = status;
    if (cut_by != 0) {
        end_by(cut_by);
    }
    return status;
}

[[noreturn]] void die_by(int signal_number)
{
    speaker_break_now();  // a process that a signal ends does not play out the sound queued
    end_machine(true, signal_number);
    end_by(signal_number);
}

[[noreturn]] void fail_to_start()
{
    end_machine(false, 2);
    _exit(2);
}

}  // namespace emulated
