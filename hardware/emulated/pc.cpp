// The player's side of the emulated PC: the hardware calls of hardware.h, the machine's
// settings, and the way the process ends, so that the trace and the speaker see every end.

#include "pc.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interrupt_clock.h"
#include "machine.h"
#include "speaker.h"
#include "trace.h"

using namespace emulated;

namespace
{

const int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t held_signals;  // the interrupt signal and the break signals

// Main's hardware accesses are indivisible, as bus cycles are: the interrupt signal (and a
// break, whose end writes the trace too) waits until the access is done. Inside a handler
// interrupts are off already.
class BusCycle
{
  public:
    BusCycle() : from_main_(!machine.in_interrupt)
    {
        if (from_main_) {
            pthread_sigmask(SIG_BLOCK, &held_signals, &before_);
        }
    }
    ~BusCycle()
    {
        if (from_main_) {
            interrupt_clock_note_main_access();
            pthread_sigmask(SIG_SETMASK, &before_, nullptr);
        }
    }
    BusCycle(const BusCycle &) = delete;
    BusCycle &operator=(const BusCycle &) = delete;

  private:
    bool from_main_;
    sigset_t before_;
};

// --- the end of the process -------------------------------------------------------------

volatile sig_atomic_t ended = 0;

// Stops the machine and writes the trace's last line. Async-signal-safe but for the speaker,
// whose file must be completed whatever ends the process.
void end_machine(bool by_signal, int status)
{
    if (ended) {
        return;
    }
    ended = 1;
    pthread_sigmask(SIG_BLOCK, &held_signals, nullptr);  // nothing cuts the last line short
    interrupt_clock_stop();
    speaker_finish();
    FinalState state{machine.pit.mode(0), machine.pit.count(0), machine.port61.read(),
                     handler_name(machine.vectors.get(8)), bios_data_area.timer_ticks};
    trace_exit(machine.now, by_signal, status, state);
}

void on_exit_called(int status, void *)
{
    end_machine(false, status & 0xff);
}

[[noreturn]] void die_by(int signal_number)
{
    end_machine(true, signal_number);
    signal(signal_number, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // not reached: the default action ends the process
}

void on_ending_signal(int signal_number)
{
    die_by(signal_number);
}

// --- the break key ----------------------------------------------------------------------

volatile sig_atomic_t deferred_break = 0;

void on_deferred_break(int signal_number)
{
    speaker_break_now();
    if (deferred_break == 0) {
        deferred_break = signal_number;
    }
}

// A signal that the parent told us to ignore stays ignored, whatever handler we would give it:
// a background job's Ctrl-C, for one, must go on doing nothing.
void take_signal(int signal_number, void (*handler)(int))
{
    struct sigaction action {
    };
    sigaction(signal_number, nullptr, &action);
    if (action.sa_handler == SIG_IGN) {
        return;
    }
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

void set_break_handlers(void (*handler)(int))
{
    for (int signal_number : break_signals) {
        take_signal(signal_number, handler);
    }
}

// --- settings ---------------------------------------------------------------------------

[[noreturn]] void unusable(const char *name, const char *value, const char *why)
{
    fprintf(stderr, "bliptune: %s=%s is not usable: %s\n", name, value, why);
    fflush(stderr);
    _exit(2);
}

Pace read_speed()
{
    Pace pace;
    const char *text = getenv("BLIPTUNE_SPEED");
    if (text == nullptr) {
        return pace;
    }
    if (strcmp(text, "max") == 0) {
        pace.max = true;
        return pace;
    }
    char *end = nullptr;
    errno = 0;
    double speed = strtod(text, &end);
    if (*text == '\0' || *end != '\0' || errno != 0 || !std::isfinite(speed) || speed < 1.0) {
        unusable("BLIPTUNE_SPEED", text, "give 1 (real time), a number above 1 or max");
    }
    pace.speed = speed;
    return pace;
}

// Once the trace is open, a run that cannot start still ends it with its last line.
[[noreturn]] void fail_to_start()
{
    end_machine(false, 2);
    _exit(2);
}

// Before main: a setting that cannot be used ends the run before the player's first step.
__attribute__((constructor)) void start_machine()
{
    sigset_t breaks;
    sigemptyset(&breaks);
    for (int signal_number : break_signals) {
        sigaddset(&breaks, signal_number);
    }
    held_signals = breaks;
    sigaddset(&held_signals, interrupt_signal());

    Pace pace = read_speed();
    const char *trace_path = getenv("BLIPTUNE_TRACE");
    if (trace_path != nullptr && !trace_open(trace_path)) {
        unusable("BLIPTUNE_TRACE", trace_path, strerror(errno));
    }
    if (!speaker_configure(!pace.max && pace.speed == 1.0)) {
        fail_to_start();
    }
    if (!interrupt_clock_configure(pace, breaks)) {
        fprintf(stderr, "bliptune: the emulated PC gets no timer from the host: %s\n",
                strerror(errno));
        fail_to_start();
    }

    // Like a console under DOS, a terminal gets every print at once; a file or a pipe gets
    // 512-byte blocks.
    static char stdout_block[512];  // glibc takes the size only with a buffer of our own
    setvbuf(stdout, stdout_block, isatty(STDOUT_FILENO) ? _IONBF : _IOFBF, sizeof stdout_block);
    // A print to a closed pipe fails and playback goes on, as a failed print does under DOS.
    signal(SIGPIPE, SIG_IGN);

    // Every signal that ends a process by default still lets the trace have its last line.
    set_break_handlers(on_ending_signal);
    for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                              SIGXFSZ, SIGSYS, SIGTRAP, SIGSTKFLT, SIGIO, SIGPWR}) {
        take_signal(signal_number, on_ending_signal);
    }
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; signal_number++) {
        if (signal_number != interrupt_signal()) {
            take_signal(signal_number, on_ending_signal);
        }
    }
#if !defined(__SANITIZE_ADDRESS__)
    // A crash still gets its last trace line (the sanitizers report crashes their own way).
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        take_signal(signal_number, on_ending_signal);
    }
#endif
    on_exit(on_exit_called, nullptr);
}

}  // namespace

void outportb(unsigned port, uint8_t value)
{
    BusCycle cycle;
    bus_out(port, value);
}

uint8_t inportb(unsigned port)
{
    BusCycle cycle;
    return bus_in(port);
}

isr_pointer getvect(int vector)
{
    BusCycle cycle;
    isr_pointer handler = machine.vectors.get(static_cast<uint8_t>(vector));
    trace_vector(machine.now, "getvect", static_cast<unsigned>(vector), handler_name(handler));
    return handler;
}

void setvect(int vector, isr_pointer handler)
{
    BusCycle cycle;
    trace_vector(machine.now, "setvect", static_cast<unsigned>(vector), handler_name(handler));
    machine.vectors.set(static_cast<uint8_t>(vector), handler);
}

void call_isr(isr_pointer handler)
{
    if (machine.in_interrupt) {
        handler();
        return;
    }
    BusCycle cycle;  // an interrupt handler runs with interrupts off
    machine.in_interrupt = true;
    handler();
    machine.in_interrupt = false;
}

FILE *open_file(const char *name, const char *mode)
{
    FILE *file = fopen(name, mode);
    struct stat status;
    if (file != nullptr && (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode))) {
        fclose(file);
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

void defer_break()
{
    set_break_handlers(on_deferred_break);
}

bool break_requested()
{
    return deferred_break != 0;
}

void resume_break()
{
    set_break_handlers(on_ending_signal);
    if (deferred_break != 0) {
        fflush(stdout);
        die_by(deferred_break);
    }
}
