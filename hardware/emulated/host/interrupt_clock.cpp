#include "host/interrupt_clock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "host/pc.h"
#include "machine/machine.h"

namespace emulated
{

namespace
{

constexpr int64_t shortest_period_ns = 20'000;  // at 5 us the host's signals starve main
constexpr int64_t longest_period_ns = 50'000'000;
// At a finite speed one signal brings every edge that fell due in the last 10 ms: a signal per
// edge would cost more than the whole machine's work, and each signal wakes main as well (it
// rests until an interrupt). What bounds the batch is the live sound: the sound card's queue
// must hold the server's share and a batch on top of it (sound/sound_card.h), and the start
// latency, under 100 ms, grows with it. Without a sound card the batch is the counter's
// display's: 25 updates a second still count on smoothly to the eye. A break ends main's rest
// at once, whatever the batch.
constexpr int64_t live_batch_period_ns = 10'000'000;
constexpr int64_t batch_period_ns = 40'000'000;
// At max, a tick delivers edges for at most half the period, so main keeps the rest.
constexpr unsigned most_edges_per_tick_at_max = 64;
constexpr int64_t longest_period_at_max_ns = 1'000'000;
// When main has not run at all between two ticks, the signals may cost more than their period
// (under a tracer such as strace or gdb every signal stops the process): the period goes to
// this at once, so that the signals' cost cannot use up a quiet window either, and comes back
// down by halves, one per 100 ms in which main always ran.
constexpr int64_t longest_backed_off_period_ns = 8'000'000;
constexpr int64_t backoff_step_ns = 100'000'000;
// After a stall of the host (a crowded host, a stopped or traced process), emulated time makes
// up at most this much; the rest of the stall is skipped, as if the machine had been paused.
constexpr int64_t longest_catch_up_ns = 100'000'000;
// The quiet window lasts until main has had 2 ms on the processor since its last hardware
// access (time it spends waiting for the processor does not count), or until it rests, or
// 200 ms at most of time in which main could run: a tick that comes late (main was not
// scheduled, the process was stopped) counts only for two periods.
constexpr int64_t quiet_window_cpu_ns = 2'000'000;
constexpr int64_t longest_quiet_window_ns = 200'000'000;
// After counter 0 gets a new count (the player starts, or ends, its playback) the first signal
// comes this soon: the player then sees its first position, and shows it, even in a file
// shorter than a batch, and the first edges go to the sound at once.
constexpr int64_t first_batch_ns = 2'000'000;
// A rest that no interrupt ends returns after this long; the reader then looks again.
constexpr int64_t longest_rest_ns = 100'000'000;

Pace pace;
timer_t host_timer;
sigset_t held_signals;  // what waits while an interrupt is served, and the interrupt signal
bool started = false;
volatile bool stopped = false;
int64_t armed_period_ns = 0;
int64_t base_period_ns = shortest_period_ns;  // what the pace asks for (at max, the edges' cost)
int64_t backoff = 1;                          // the period's factor while main starves
int64_t backoff_held_until_ns = 0;
double edge_cost_ns = 0;  // host time of one edge, averaged
// Emulated time runs on from origin_clock at origin_ns of host time (at a finite speed).
int64_t origin_ns = 0;
clock_t64 origin_clock = 0;

volatile uint64_t ticks = 0;          // interrupt signals handled
volatile uint64_t main_progress = 0;  // main's hardware accesses and shared reads
volatile bool main_resting = false;
uint64_t progress_at_last_tick = 0;

volatile bool quiet = false;
volatile int64_t quiet_last_ns = 0;     // host time counted into the window up to here
volatile int64_t quiet_counted_ns = 0;  // host time in which main could run
volatile int64_t quiet_since_cpu_ns = 0;

int64_t read_clock(clockid_t which)
{
    timespec now;
    clock_gettime(which, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t host_ns()
{
    return read_clock(CLOCK_MONOTONIC);
}

// The signal handler runs on main's thread, so this is main's processor time there too.
int64_t main_cpu_ns()
{
    return read_clock(CLOCK_THREAD_CPUTIME_ID);
}

// cpu_ns: main's processor time now, when the window is open.
bool in_quiet_window(int64_t now_ns, int64_t &cpu_ns)
{
    if (!quiet) {
        return false;
    }
    quiet_counted_ns = quiet_counted_ns + std::min(now_ns - quiet_last_ns, 2 * armed_period_ns);
    quiet_last_ns = now_ns;
    cpu_ns = main_cpu_ns();
    if (quiet_counted_ns < longest_quiet_window_ns &&
        cpu_ns - quiet_since_cpu_ns < quiet_window_cpu_ns) {
        return true;
    }
    quiet = false;
    return false;
}

void rebase(int64_t at_ns)
{
    origin_ns = at_ns;
    origin_clock = machine.now;
}

void arm(int64_t period_ns, int64_t first_ns = 0)
{
    itimerspec spec{};
    spec.it_interval.tv_sec = period_ns / 1'000'000'000;
    spec.it_interval.tv_nsec = period_ns % 1'000'000'000;
    spec.it_value = spec.it_interval;
    if (first_ns > 0) {
        spec.it_value.tv_sec = first_ns / 1'000'000'000;
        spec.it_value.tv_nsec = first_ns % 1'000'000'000;
    }
    timer_settime(host_timer, 0, &spec, nullptr);
    armed_period_ns = period_ns;
}

void fit_period()
{
    int64_t period_ns =
        std::min(base_period_ns * backoff, std::max(base_period_ns, longest_backed_off_period_ns));
    if (period_ns != armed_period_ns) {
        arm(period_ns);
    }
}

// Main must get to run between the ticks, whatever the signals cost.
void back_off_while_main_starves(int64_t tick_ns)
{
    bool main_ran = main_progress != progress_at_last_tick || main_resting;
    progress_at_last_tick = main_progress;
    if (!main_ran) {
        backoff_held_until_ns = tick_ns + backoff_step_ns;
        while (base_period_ns * backoff < longest_backed_off_period_ns) {
            backoff *= 2;
        }
        fit_period();
    } else if (backoff > 1 && tick_ns >= backoff_held_until_ns) {
        backoff /= 2;
        backoff_held_until_ns = tick_ns + backoff_step_ns;
        fit_period();
    }
}

void run_as_fast_as_main_allows(int64_t tick_ns)
{
    int64_t spent_ns = 0;
    for (unsigned edges = 0; edges < most_edges_per_tick_at_max; edges++) {
        if (run_interrupts(never, 1) == 0) {
            return;  // counter 0 is stopped: time stands still
        }
        spent_ns = host_ns() - tick_ns;
        if (edges == 0) {
            edge_cost_ns += (static_cast<double>(spent_ns) - edge_cost_ns) / 16;
        }
        if (spent_ns >= armed_period_ns / 2) {
            break;
        }
    }
    // A slow host (or a sanitizer) can take longer for one edge than the period lasts: then
    // the signals would come back to back and main would never run again. The cost is
    // averaged, so that one slow edge (a page fault, a trace write) changes nothing.
    if (edge_cost_ns > base_period_ns / 3 && base_period_ns < longest_period_at_max_ns) {
        base_period_ns *= 2;
        fit_period();
    } else if (edge_cost_ns < base_period_ns / 12 && base_period_ns > shortest_period_ns) {
        base_period_ns /= 2;
        fit_period();
    }
}

// At a finite speed: every edge due by now, within half the period of host time; what is left
// comes with the next ticks. Of a longer lag than longest_catch_up_ns (the host stalled) the
// rest is dropped: the machine was paused meanwhile.
void run_in_time(int64_t tick_ns)
{
    double clocks_per_ns = clocks_per_second * pace.speed * 1e-9;
    auto due = origin_clock +
               static_cast<clock_t64>(static_cast<double>(tick_ns - origin_ns) * clocks_per_ns);
    auto most_behind = static_cast<clock_t64>(longest_catch_up_ns * clocks_per_ns);
    if (due > machine.now + most_behind) {
        due = machine.now + most_behind;
        origin_ns = tick_ns;
        origin_clock = due;
    }
    while (run_interrupts(due, 1) != 0 && host_ns() - tick_ns < armed_period_ns / 2) {
    }
}

void on_tick(int)
{
    if (stopped) {
        return;
    }
    int saved_errno = errno;
    ticks = ticks + 1;
    int64_t now_ns = host_ns();
    int64_t cpu_ns = 0;
    if (in_quiet_window(now_ns, cpu_ns)) {
        rebase(now_ns);  // the quiet time is not made up for afterwards
        back_off_while_main_starves(now_ns);
        // This handler runs on main's thread, but its time is not main's.
        quiet_since_cpu_ns = quiet_since_cpu_ns + (main_cpu_ns() - cpu_ns);
    } else {
        if (pace.max) {
            run_as_fast_as_main_allows(now_ns);
        } else {
            run_in_time(now_ns);
        }
        back_off_while_main_starves(now_ns);
    }
    errno = saved_errno;
}

// Whether an IRQ0 will come without main doing anything.
bool interrupt_coming()
{
    return started && !stopped && machine.pit.next_rising_edge(0, machine.now) != never &&
           (machine.pic.mask() & 1) == 0 && !machine.pic.irq0_in_service();
}

// At max, main's wait is skipped as an emulator skips an idle loop: the edges up to the next
// IRQ0 are delivered at once, in main's thread, as if that interrupt had come just then.
void skip_to_interrupt(uint64_t seen)
{
    for (unsigned edges = 0; edges < most_edges_per_tick_at_max; edges++) {
        if (run_interrupts(never, 1) == 0 ||
            machine.irq0_delivered.load(std::memory_order_relaxed) != seen) {
            return;
        }
    }
}

// At a finite speed the thread sleeps until a signal has been handled: an IRQ0 ends the rest,
// a tick that brought none (its edges not yet due) does not, any other signal (a break) does.
void sleep_until_interrupt(uint64_t seen, const sigset_t &wake_on)
{
    int64_t until_ns = host_ns() + longest_rest_ns;
    while (machine.irq0_delivered.load(std::memory_order_relaxed) == seen && interrupt_coming()) {
        int64_t left_ns = until_ns - host_ns();
        if (left_ns <= 0) {
            return;
        }
        timespec bound{static_cast<time_t>(left_ns / 1'000'000'000),
                       static_cast<long>(left_ns % 1'000'000'000)};
        uint64_t ticks_before = ticks;
        main_resting = true;
        ppoll(nullptr, 0, &bound, &wake_on);
        main_resting = false;
        if (ticks == ticks_before) {
            return;
        }
    }
}

}  // namespace

int interrupt_signal()
{
    return SIGURG;
}

bool interrupt_clock_configure(Pace chosen, const sigset_t &held_while_served)
{
    pace = chosen;
    held_signals = held_while_served;
    sigaddset(&held_signals, interrupt_signal());

    struct sigaction action {
    };
    action.sa_handler = on_tick;
    action.sa_flags = SA_RESTART;
    action.sa_mask = held_while_served;
    sigaction(interrupt_signal(), &action, nullptr);
    // A signal mask inherited from the parent must not hold IRQ0 off for good.
    sigset_t just_irq0;
    sigemptyset(&just_irq0);
    sigaddset(&just_irq0, interrupt_signal());
    pthread_sigmask(SIG_UNBLOCK, &just_irq0, nullptr);

    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = interrupt_signal();
    event._sigev_un._tid = gettid();  // only main is ever interrupted
    return timer_create(CLOCK_MONOTONIC, &event, &host_timer) == 0;
}

void interrupt_clock_note_main_access()
{
    main_progress = main_progress + 1;
    if (!started && !stopped) {
        started = true;
        rebase(host_ns());
        interrupt_clock_retune();
    }
    quiet_last_ns = host_ns();
    quiet_counted_ns = 0;
    quiet_since_cpu_ns = main_cpu_ns();
    quiet = true;
}

void interrupt_clock_retune()
{
    if (!started || stopped) {
        return;
    }
    if (!pace.max) {
        double edge_ns = machine.pit.count(0) * 1e9 / (clocks_per_second * pace.speed);
        int64_t batch_ns = pace.live_sound ? live_batch_period_ns : batch_period_ns;
        base_period_ns = std::clamp(static_cast<int64_t>(edge_ns), batch_ns, longest_period_ns);
        rebase(host_ns());
        fit_period();
        arm(armed_period_ns, std::min(armed_period_ns, first_batch_ns));
        return;
    }
    fit_period();
}

void interrupt_clock_stop()
{
    stopped = true;
    if (started) {
        itimerspec off{};
        timer_settime(host_timer, 0, &off, nullptr);
    }
}

void main_reads_shared(std::atomic<uint64_t> &seen)
{
    if (machine.in_interrupt) {
        return;
    }
    main_progress = main_progress + 1;
    uint64_t delivered = machine.irq0_delivered.load(std::memory_order_relaxed);
    if (seen.load(std::memory_order_relaxed) != delivered) {
        seen.store(delivered, std::memory_order_relaxed);
        return;
    }
    // Nothing but an interrupt can have changed the variable since main last looked: main
    // waits for one. The signals stay held between that check and the rest, so that neither
    // an interrupt nor a break can slip in unseen.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &held_signals, &before);
    if (!sigismember(&before, interrupt_signal()) && interrupt_coming()) {
        quiet = false;  // main waits: its run of accesses is over
        if (pace.max) {
            skip_to_interrupt(delivered);
        } else {
            sleep_until_interrupt(delivered, before);
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    seen.store(machine.irq0_delivered.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace emulated
