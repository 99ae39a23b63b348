// Vectors, the sample buffer, files and the break key under MS-DOS.

#include "pc.h"

extern "C" {
extern uint16_t dos_data_segment;
extern void (*dos_handler_body)(...);
extern volatile uint8_t dos_break_flag;
void dos_interrupt_entry();
void dos_break_entry();
void dos_critical_entry();

// What one window of dos_chain_window saw: the passes that ran, the clocks they took in all,
// the interrupts that came, the clocks of the passes that held one, the longest of those, and
// (where the window ended on a pass with several) that pass's clocks.
struct dos_chain_figures {
    uint32_t passes, clocks, interrupts, interrupt_clocks, longest, several_clocks;
};
enum dos_window_end : uint32_t {
    dos_window_whole,    // all the interrupts asked for came
    dos_window_several,  // a pass saw two or more: a call ran past the next reload
    dos_window_starved,  // no pass ran between interrupts: dos_probe_body slowed the timer
    dos_window_bounded,  // the passes ran out before the interrupts came
};
uint32_t dos_passes_while_tick(uint16_t tick, uint32_t bound);
uint32_t dos_chain_window(uint16_t divisor, uint32_t interrupts, uint32_t bound,
                          dos_chain_figures *figures);
void dos_probe_body(...);
extern uint8_t dos_probe_starved;
}

namespace
{

const int break_vector = 0x23;
const int critical_error_vector = 0x24;

isr_pointer dos_break_handler;
isr_pointer dos_critical_handler;

isr_pointer ours(void (*entry)())
{
    return {(uint16_t)(uintptr_t)entry, dos::our_segment()};
}

}  // namespace

// INT 21h function 35h, Get Interrupt Vector: ES:BX.
isr_pointer getvect(int vector)
{
    dos::registers r;
    r.ax = (uint16_t)(0x3500 | (vector & 0xff));
    dos::int21(r);
    return {r.bx, r.es};
}

// INT 21h function 25h, Set Interrupt Vector, from DS:DX. DOS writes both words of the vector
// with interrupts off, so an interrupt finds the old handler or the new one, never half of each.
void setvect(int vector, isr_pointer handler)
{
    dos::registers r;
    r.ax = (uint16_t)(0x2500 | (vector & 0xff));
    r.dx = handler.offset;
    r.ds = handler.segment;
    dos::int21(r);
}

// The entry chains to what was on the vector until the body says otherwise, so that it never
// jumps to nowhere.
void setvect(int vector, void (*handler)(...))
{
    dos_data_segment = dos::our_segment();
    dos_handler_body = handler;
    dos_chained_handler = getvect(vector);
    setvect(vector, ours(dos_interrupt_entry));
}

// INT 21h function 48h, Allocate Memory, in paragraphs of 16 bytes; 49h, Free Memory.
sample_pointer sample_alloc(uint16_t size)
{
    sample_pointer samples;
    samples.segment_ = 0;
    if (size == 0) {
        return samples;
    }
    dos::registers r;
    r.ax = 0x4800;
    r.bx = (uint16_t)(((uint32_t)size + 15) / 16);
    if (!dos::int21(r)) {
        samples.segment_ = r.ax;
    }
    return samples;
}

void sample_free(sample_pointer samples)
{
    if (!samples) {
        return;
    }
    dos::registers r;
    r.ax = 0x4900;
    r.es = samples.segment_;
    dos::int21(r);
}

size_t sample_fread(sample_pointer samples, uint16_t size, FILE *file)
{
    return dos_read(file, samples.segment_, 0, size);
}

// DOS does not open a directory; an emulator that maps a host directory might, so we ask for
// the name's attributes first (INT 21h function 4300h; bit 4 a directory, bit 3 a volume label).
FILE *open_file(const char *name, const char *mode)
{
    dos::registers r;
    r.ax = 0x4300;
    r.dx = (uint16_t)(uintptr_t)name;
    if (!dos::int21(r) && (r.cx & 0x18)) {
        return nullptr;
    }
    return fopen(name, mode);
}

// From here on until resume_break, no way out of the program may leave vector 8 pointing into
// it: DOS ends a program on a break through INT 23h and on a critical error through INT 24h, so
// both are ours until then.
void defer_break()
{
    dos_break_flag = 0;
    dos_break_handler = getvect(break_vector);
    dos_critical_handler = getvect(critical_error_vector);
    setvect(break_vector, ours(dos_break_entry));
    setvect(critical_error_vector, ours(dos_critical_entry));
}

bool break_requested()
{
    return dos_break_flag != 0;
}

// A break that came during playback ends the program now, as DOS ends a program on a break
// when the INT 23h handler asks it to: exit code 0. (We do not call the shell's handler
// ourselves: not every one copes with a call from outside DOS; DOSBox's hangs its shell.)
void resume_break()
{
    setvect(critical_error_vector, dos_critical_handler);
    setvect(break_vector, dos_break_handler);
    if (dos_break_flag) {
        dos_exit(0);
    }
}

// The measurement behind highest_served_rate; pc.h says what it assumes and where it can be
// wrong.
namespace
{

const uint16_t bios_data = 0x40;
const uint16_t tick_count = 0x6c;

// A tick of the BIOS count comes with every interrupt of channel 0, some 55 ms apart at the
// BIOS's full count of 65,536. How long to wait for one is told by channel 0's count, which runs
// down whether or not its interrupt arrives: the tick loop (4 instructions a pass) runs in bouts
// of tick_bout passes, and after each the count is latched and read. A count higher than the one
// before means a reload in between, and there is one reload per interrupt in mode 2, two in
// mode 3 (which counts down by two): so tick_patience reloads without a tick are 10 to 20
// interrupts that did not come, about half a second to a second at the standard rate, however
// fast the PC. A bout, some 1,000 instructions, takes about a quarter of a reload's time on
// the slowest PC we accept, so every reload is seen. (Only below some 40,000 instructions a
// second could bouts as long as a reload hide them.) A count that reads the same after
// count_patience bouts in a row has not run, or has run whole periods between the readings:
// either way no tick came.
const uint32_t tick_bout = 256;
const uint32_t tick_patience = 20;
const uint32_t count_patience = 16;
const uint32_t tick_pass_instructions = 4;
// dos_chain_window's pass, counted in the linked program by tests/dos/interrupt_path_test.
const uint32_t chain_pass_instructions = 38;

// The probe rate's first period, in instructions of this PC: a chain that takes up to half of
// it still leaves the passes the other half. A chain that takes longer is given a longer period
// (dos_probe_body slows the timer itself where the passes cannot run at all).
const uint32_t probe_period_instructions = 1000;
const uint16_t fastest_probe_divisor = 149;  // 8,000 Hz

// The interrupts of a window: every call of a chain that is heavy on one interrupt in 256 or
// more often is seen at least once. The window costs 256 probe periods: 0.1 s on a 386SX
// (DOSBox at 3000 cycles), 0.27 s at 1000. Where a long call needs a long period, the window
// holds fewer, down to 64, so that it lasts at most some 0.45 s (window_clocks) where it can.
const uint32_t window_interrupts = 256;
const uint32_t fewest_window_interrupts = 64;
const uint32_t window_clocks = 1 << 19;

// Our interrupt path while it plays, in instructions: the entry (interrupt_entry.S) and the
// player's handler body, counted in the linked program by tests/dos/interrupt_path_test (which
// fails when this figure is out of step) and benchmarks/dos/interrupt_path. The windows measure
// the entry and dos_probe_body with the chain; the player's body is longer by the difference.
const uint32_t our_path_instructions = 24;
const uint32_t probe_path_instructions = 15;

// Main keeps at least a fifth of the average sample period: room for the error of the estimate
// of our own path and for interrupts of other devices. A single call may take the whole period:
// the next interrupt then still comes in time.
const uint32_t busy_parts = 4;
const uint32_t period_parts = 5;

// a * b / c through a 64-bit product, without the runtime's 64-bit division, which we do not
// link; 0xffffffff where the quotient does not fit 32 bits (the division would fault).
uint32_t scaled(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t quotient, remainder;
    asm("mull %[b]\n\t"
        "cmpl %[c], %%edx\n\t"
        "jb 1f\n\t"
        "movl $0xffffffff, %%eax\n\t"
        "jmp 2f\n"
        "1:\tdivl %[c]\n"
        "2:"
        : "=a"(quotient), "=&d"(remainder)
        : "a"(a), [b] "rm"(b), [c] "rm"(c)
        : "cc");
    return quotient;
}

uint16_t ticks()
{
    return (uint16_t)(dos::far_read(bios_data, tick_count) |
                      dos::far_read(bios_data, tick_count + 1) << 8);
}

// The BIOS time of day: the ticks since midnight and the flag that a day has ended, which DOS
// takes (and clears) the next time it reads the date.
const uint16_t midnight_flag = 0x70;
const uint32_t ticks_per_day = 0x1800b0;

struct time_of_day {
    uint32_t ticks;
    uint8_t midnight;
};

time_of_day noted_time_of_day;

// Both read and write are made with interrupts off (see mend_clock), so that no tick of the
// BIOS falls between the bytes.
time_of_day read_clock()
{
    time_of_day clock;
    clock.ticks = 0;
    for (uint32_t i = 0; i < 4; i++) {
        clock.ticks |= (uint32_t)dos::far_read(bios_data, tick_count + i) << (8 * i);
    }
    clock.midnight = dos::far_read(bios_data, midnight_flag);
    return clock;
}

void write_clock(time_of_day clock)
{
    for (uint32_t i = 0; i < 4; i++) {
        dos::far_write(bios_data, tick_count + i, (uint8_t)(clock.ticks >> (8 * i)));
    }
    dos::far_write(bios_data, midnight_flag, clock.midnight);
}

uint16_t interrupts_off()
{
    uint16_t flags;
    asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(flags) : : "memory");
    return flags;
}

void interrupts_as_before(uint16_t flags)
{
    asm volatile("pushw %0\n\tpopfw" : : "r"(flags) : "memory", "cc");
}

// The BIOS counts to the end of the day and starts again at 0; less than a day of its counting
// lies between any two readings of ours (a file has 65,535 samples at most).
uint32_t ticks_between(time_of_day from, time_of_day to)
{
    return to.ticks >= from.ticks ? to.ticks - from.ticks : to.ticks + ticks_per_day - from.ticks;
}

// Sets the time of day to what a timer at its standard rate would have made of the time since
// `start`: `clocks` of it known already, and then every tick counted since `mark`, which came at
// `period` clocks. The flag of `start` stays as it was (a day that the fast ticks ended was
// none), and is set where the real time passes midnight.
void mend_clock(time_of_day start, uint64_t clocks, time_of_day mark, uint32_t period)
{
    uint16_t flags = interrupts_off();
    clocks += (uint64_t)ticks_between(mark, read_clock()) * period;
    time_of_day mended = start;
    mended.ticks += (uint32_t)((clocks + 32768) >> 16);
    if (mended.ticks >= ticks_per_day) {
        mended.ticks -= ticks_per_day;
        mended.midnight = 1;
    }
    write_clock(mended);
    interrupts_as_before(flags);
}

time_of_day clock_now()
{
    uint16_t flags = interrupts_off();
    time_of_day clock = read_clock();
    interrupts_as_before(flags);
    return clock;
}

// Latching the count changes nothing in the channel: it goes on as it was programmed.
uint16_t channel0_count()
{
    outportb(0x43, 0x00);
    uint8_t low = inportb(0x40);
    uint8_t high = inportb(0x40);
    return (uint16_t)(high << 8 | low);
}

// Passes of the tick loop until the BIOS tick count is no longer `tick`; 0 if it stays while
// channel 0 reloads tick_patience times, or while its count stands still. The passes leave out
// the reading of the count after each bout, a few percent of the time: the speed comes out that
// much lower, which only lengthens the probe's period.
uint32_t passes_while_tick(uint16_t tick)
{
    uint32_t passes = 0;
    uint32_t reloads = 0;
    uint32_t standing = 0;
    uint16_t last = channel0_count();
    while (reloads < tick_patience && standing < count_patience) {
        uint32_t bout = dos_passes_while_tick(tick, tick_bout);
        passes += bout;
        if (bout < tick_bout) {
            return passes;
        }
        uint16_t count = channel0_count();
        reloads += count > last;
        standing = count == last ? standing + 1 : 0;
        last = count;
    }
    return 0;
}

}  // namespace

void note_time_of_day()
{
    noted_time_of_day = clock_now();
}

void mend_time_of_day(uint32_t period)
{
    mend_clock(noted_time_of_day, 0, noted_time_of_day, period);
}

bool timer_interrupt_arrives()
{
    return passes_while_tick(ticks()) != 0;
}

namespace
{

// Channel 0 in mode 2 at `divisor`, and a window of the chain at that rate: 256 interrupts, or
// as many as window_clocks hold, 64 at the fewest.
dos_window_end chain_window(uint32_t divisor, uint32_t bound, dos_chain_figures &figures)
{
    dos_probe_starved = 0;
    outportb(0x43, 0x34);
    outportb(0x40, (uint8_t)(divisor & 0xff));
    outportb(0x40, (uint8_t)(divisor >> 8));
    uint32_t interrupts = window_clocks / divisor;
    interrupts = interrupts < window_interrupts ? interrupts : window_interrupts;
    interrupts = interrupts > fewest_window_interrupts ? interrupts : fewest_window_interrupts;
    return (dos_window_end)dos_chain_window((uint16_t)divisor, interrupts, bound, &figures);
}

// The windows, each at a longer period than the one before, until one whose every pass saw at
// most one interrupt: then no call of the chain ran past the next reload, and the figures are
// exact. `end` tells how the last window ended: not whole where a call is longer than the
// full count, or where the interrupts stopped coming.
uint32_t measured_divisor(uint32_t divisor, uint32_t per_tick, dos_chain_figures &figures,
                          dos_window_end &end)
{
    time_of_day before = clock_now();
    time_of_day mark = before;
    uint64_t clocks = 0;
    for (;;) {
        // Four times the passes that the window's periods hold at the speed measured (a pass
        // is some 38 instructions, 4 per pass of the tick loop): a chain that lets them run
        // only a quarter of the time would end the window here.
        uint32_t bound = scaled(window_interrupts * 4 * divisor, tick_pass_instructions * per_tick,
                                chain_pass_instructions * 65536);
        end = chain_window(divisor, bound, figures);
        if (end == dos_window_whole || end == dos_window_bounded || divisor >= 65535) {
            break;
        }
        // A call ran past the next reload: a period half as long again as the pass that held it
        // (its clocks are as long as the call or longer where interrupts were lost), and at
        // least twice the last one.
        uint32_t next = end == dos_window_several ? figures.several_clocks * 3 / 2 : 0;
        next = next > divisor * 2 ? next : divisor * 2;
        time_of_day now = clock_now();
        clocks += (uint64_t)ticks_between(mark, now) * divisor;
        mark = now;
        divisor = next < 65535 ? next : 65535;
    }
    outportb(0x43, 0x36);
    outportb(0x40, 0);
    outportb(0x40, 0);
    // Every interrupt of the windows was a tick of the BIOS: the clock is mended once they are
    // over.
    mend_clock(before, clocks, mark, divisor);
    return divisor;
}

}  // namespace

uint32_t highest_served_rate()
{
    // First the speed, changing nothing in the timer: passes of the tick loop from one BIOS
    // tick to the next. Waiting for the first tick puts the start on a tick's edge.
    if (passes_while_tick(ticks()) == 0) {
        return 0;
    }
    uint32_t per_tick = passes_while_tick(ticks());
    if (per_tick == 0) {
        return 0;
    }
    // Instructions per timer clock: tick_pass_instructions * per_tick / 65,536.
    uint32_t divisor = probe_period_instructions * 65536 / tick_pass_instructions / per_tick;
    if (divisor < fastest_probe_divisor) {
        divisor = fastest_probe_divisor;
    }
    if (divisor > 65535 / 4) {
        return 0;  // below some 150,000 instructions a second: not a PC this can play on
    }

    // Then the chain on vector 8, behind a body of ours that counts the interrupts, as the
    // player's handler will stand in front of it.
    dos_chain_figures figures;
    isr_pointer chain = getvect(8);
    setvect(8, dos_probe_body);
    dos_window_end end;
    divisor = measured_divisor(divisor, per_tick, figures, end);
    setvect(8, chain);

    if (end == dos_window_several || end == dos_window_starved) {
        return pit_input_hz / 65536;  // a call longer than the full count: no rate we play
    }
    uint32_t quiet_passes = figures.passes - figures.interrupts;
    uint32_t quiet_clocks = figures.clocks - figures.interrupt_clocks;
    if (end != dos_window_whole || figures.passes <= figures.interrupts ||
        figures.clocks < figures.interrupt_clocks) {
        return 0;  // the interrupts stopped coming: a timer or a chain that misbehaves
    }
    // In sixteenths of a clock: a pass without an interrupt, then the chain's average and
    // longest call beyond the pass that it fell in (our entry and dos_probe_body with it), and
    // the rest of our own path at the time per instruction of the passes.
    uint32_t pass = scaled(quiet_clocks, 16, quiet_passes);
    uint32_t with_interrupts = scaled(figures.interrupt_clocks, 16, figures.interrupts);
    uint32_t average = with_interrupts > pass ? with_interrupts - pass : 0;
    uint32_t longest = figures.longest * 16 > pass ? figures.longest * 16 - pass : 0;
    uint32_t ours =
        scaled(our_path_instructions - probe_path_instructions, pass, chain_pass_instructions);
    if (pass == 0xffffffff || average > 16 * 65536 || longest > 16 * 65536) {
        return 0;  // figures that no PC gives: a timer that misbehaves
    }
    uint32_t shortest_period = ((average + ours) * period_parts / busy_parts + 15) / 16;
    uint32_t longest_call = (longest + ours + 15) / 16;
    if (shortest_period < longest_call) {
        shortest_period = longest_call;
    }
    if (shortest_period < 2) {
        shortest_period = 2;  // mode 3 takes no count below 2
    }
    return pit_input_hz / shortest_period;
}
