#include "interrupt_clock.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "machine.h"

namespace emulated
{

namespace
{

constexpr int64_t shortest_period_ns = 20'000;  // at 5 us the host's signals starve main
constexpr int64_t longest_period_ns = 50'000'000;
// At max, a tick delivers edges for at most half the period, so main keeps the rest.
constexpr unsigned most_edges_per_tick_at_max = 64;
constexpr int64_t longest_period_at_max_ns = 1'000'000;
constexpr unsigned most_edges_to_catch_up = 64;  // after a host stall, per tick
// The quiet window lasts until main has had 2 ms on the processor since its last hardware
// access (time it spends waiting for the processor does not count), or 200 ms at most.
constexpr int64_t quiet_window_cpu_ns = 2'000'000;
constexpr int64_t longest_quiet_window_ns = 200'000'000;

Pace pace;
timer_t host_timer;
bool started = false;
volatile bool stopped = false;
int64_t armed_period_ns = 0;
int64_t period_at_max_ns = shortest_period_ns;  // grows where even one edge takes too long
double edge_cost_ns = 0;                        // host time of one edge, averaged
// Emulated time runs on from origin_clock at origin_ns of host time (at a finite speed).
int64_t origin_ns = 0;
clock_t64 origin_clock = 0;
volatile bool quiet = false;
volatile int64_t quiet_since_ns = 0;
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

bool in_quiet_window(int64_t now_ns)
{
    if (quiet && now_ns - quiet_since_ns < longest_quiet_window_ns &&
        main_cpu_ns() - quiet_since_cpu_ns < quiet_window_cpu_ns) {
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

void arm(int64_t period_ns);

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
    if (edge_cost_ns > armed_period_ns / 3 && period_at_max_ns < longest_period_at_max_ns) {
        period_at_max_ns *= 2;
        arm(period_at_max_ns);
    } else if (edge_cost_ns < armed_period_ns / 12 && period_at_max_ns > shortest_period_ns) {
        period_at_max_ns /= 2;
        arm(period_at_max_ns);
    }
}

void on_tick(int)
{
    if (stopped) {
        return;
    }
    int saved_errno = errno;
    int64_t now_ns = host_ns();
    if (in_quiet_window(now_ns)) {
        rebase(now_ns);  // the quiet time is not made up for afterwards
    } else if (pace.max) {
        run_as_fast_as_main_allows(now_ns);
    } else {
        double clocks =
            static_cast<double>(now_ns - origin_ns) * 1e-9 * Pit8254::input_hz * pace.speed;
        run_interrupts(origin_clock + static_cast<clock_t64>(clocks), most_edges_to_catch_up);
    }
    errno = saved_errno;
}

void arm(int64_t period_ns)
{
    itimerspec spec{};
    spec.it_interval.tv_sec = period_ns / 1'000'000'000;
    spec.it_interval.tv_nsec = period_ns % 1'000'000'000;
    spec.it_value = spec.it_interval;
    timer_settime(host_timer, 0, &spec, nullptr);
    armed_period_ns = period_ns;
}

}  // namespace

int interrupt_signal()
{
    return SIGRTMIN;
}

bool interrupt_clock_configure(Pace chosen, const sigset_t &held_while_served)
{
    pace = chosen;

    struct sigaction action {
    };
    action.sa_handler = on_tick;
    action.sa_flags = SA_RESTART;
    action.sa_mask = held_while_served;
    sigaction(interrupt_signal(), &action, nullptr);

    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = interrupt_signal();
    event._sigev_un._tid = gettid();  // only main is ever interrupted
    return timer_create(CLOCK_MONOTONIC, &event, &host_timer) == 0;
}

void interrupt_clock_note_main_access()
{
    if (!started && !stopped) {
        started = true;
        rebase(host_ns());
        interrupt_clock_retune();
    }
    quiet_since_ns = host_ns();
    quiet_since_cpu_ns = main_cpu_ns();
    quiet = true;
}

void interrupt_clock_retune()
{
    if (!started || stopped) {
        return;
    }
    int64_t period_ns = period_at_max_ns;
    if (!pace.max) {
        double edge_ns = machine.pit.count(0) * 1e9 / (Pit8254::input_hz * pace.speed);
        period_ns = static_cast<int64_t>(edge_ns);
        if (period_ns < shortest_period_ns) {
            period_ns = shortest_period_ns;
        }
        if (period_ns > longest_period_ns) {
            period_ns = longest_period_ns;
        }
        rebase(host_ns());
    }
    if (period_ns != armed_period_ns) {
        arm(period_ns);
    }
}

void interrupt_clock_stop()
{
    stopped = true;
    if (started) {
        itimerspec off{};
        timer_settime(host_timer, 0, &off, nullptr);
    }
}

}  // namespace emulated
