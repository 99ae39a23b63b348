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
    dos_window_whole,      // all the interrupts asked for came
    dos_window_several,    // a pass saw two or more: a call ran past the next reload
    dos_window_starved,    // no pass ran between interrupts: dos_probe_body stopped the timer
    dos_window_bounded,    // the passes ran out before the interrupts came
    dos_window_rewritten,  // a count above ours: another program set channel 0
};
uint32_t dos_passes_while_tick(uint16_t tick, uint32_t bound);
uint32_t dos_chain_window(uint16_t divisor, uint32_t interrupts, uint32_t bound,
                          dos_chain_figures *figures);
void dos_probe_body(...);
void dos_count_body(...);
extern uint16_t dos_probe_credit;
extern uint8_t dos_probe_starved;
extern volatile uint32_t dos_interrupts_served;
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

// INT 21h function 35h, Get Interrupt Vector: ES:BX.
isr_pointer vector_now(int vector)
{
    dos::registers r;
    r.ax = (uint16_t)(0x3500 | (vector & 0xff));
    dos::int21(r);
    return {r.bx, r.es};
}

bool is_our_entry(isr_pointer handler)
{
    isr_pointer entry = ours(dos_interrupt_entry);
    return handler.segment == entry.segment && handler.offset == entry.offset;
}

}  // namespace

// From note_time_of_day on, our entry stands on vector 8 in front of the chain and counts its
// interrupts: what the player means by the handler on the vector is the chain behind it.
isr_pointer getvect(int vector)
{
    isr_pointer handler = vector_now(vector);
    return vector == 8 && is_our_entry(handler) ? dos_chained_handler : handler;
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
    isr_pointer before = vector_now(vector);
    if (is_our_entry(before)) {
        dos_handler_body = handler;  // one movl: an interrupt runs the old body or the new
        return;
    }
    dos_handler_body = handler;
    dos_chained_handler = before;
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

// The measurement behind highest_served_rate, and the timer as it was found; pc.h says what
// they assume and where they can be wrong.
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
const uint32_t chain_pass_instructions = 40;

// The probe rate's first period, in instructions of this PC: a chain that takes up to half of
// it still leaves the passes the other half. A chain that takes longer is given a longer period
// (dos_probe_body stops the timer itself where the passes cannot run at all).
const uint32_t probe_period_instructions = 1000;
const uint16_t fastest_probe_divisor = 149;  // 8,000 Hz

// How long a window listens: window_interrupts, so that a program heavy on one interrupt in a
// few hundred is seen at its heaviest, as long as that fits in window_clocks (0.22 s: on a slow
// PC, whose probe period is long, the window holds fewer); and never less than a tick of the
// BIOS (a program that works on the ticks it passes on to the BIOS is seen), nor than
// fewest_window_interrupts.
const uint32_t window_interrupts = 1024;
const uint32_t fewest_window_interrupts = 4;
const uint32_t window_clocks = 1 << 18;

// Our interrupt path while it plays, in instructions: the entry (interrupt_entry.S) and the
// player's handler body, counted in the linked program by tests/dos/interrupt_path_test (which
// fails when this figure is out of step) and benchmarks/dos/interrupt_path. The windows measure
// the entry and dos_probe_body with the chain; the player's body is longer by the difference.
const uint32_t our_path_instructions = 25;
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

// The remainder of a 64-bit count of clocks by a count of at most 65,536, in two 32-bit
// divisions (the high word first), for the same reason.
uint32_t remainder_of(uint64_t clocks, uint32_t divisor)
{
    uint32_t high = (uint32_t)(clocks >> 32), low = (uint32_t)clocks;
    uint32_t quotient, remainder;
    asm("divl %[d]" : "=a"(quotient), "=d"(remainder) : "a"(high), "d"(0u), [d] "rm"(divisor));
    asm("divl %[d]"
        : "=a"(quotient), "=d"(remainder)
        : "a"(low), "d"(remainder), [d] "rm"(divisor));
    return remainder;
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

// Both read and write are made with interrupts off, so that no tick of the BIOS falls between
// the bytes.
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

// Interrupts off, and no timer interrupt waiting at the interrupt controller (its request
// register, through OCW3): one that waited would be served after a reading of ours that its
// reload came before, and count against the wrong period. Where interrupts were off already, or
// the request stays (IRQ 0 masked, or a chain whose calls outlast the period), we go on after a
// few tries all the same.
const uint32_t quiet_tries = 8;

uint16_t quiet_moment()
{
    for (uint32_t tries = 0;; tries++) {
        uint16_t flags = interrupts_off();
        outportb(0x20, 0x0a);
        if (!(inportb(0x20) & 0x01) || !(flags & 0x0200) || tries >= quiet_tries) {
            return flags;
        }
        interrupts_as_before(flags);
    }
}

// Latching the count changes nothing in the channel: it goes on as it was programmed.
uint16_t channel0_count()
{
    outportb(0x43, 0x00);
    uint8_t low = inportb(0x40);
    uint8_t high = inportb(0x40);
    return (uint16_t)(high << 8 | low);
}

// Channel 0's status and count, latched together by the 8254's read-back command; the status
// comes first. Status bit 7 is the channel's output, bits 1 to 3 its mode.
struct channel0_reading {
    uint8_t status;
    uint16_t count;
};

channel0_reading read_channel0()
{
    outportb(0x43, 0xc2);
    channel0_reading reading;
    reading.status = inportb(0x40);
    uint8_t low = inportb(0x40);
    uint8_t high = inportb(0x40);
    reading.count = (uint16_t)(high << 8 | low);
    return reading;
}

uint8_t channel0_status()
{
    outportb(0x43, 0xe2);
    return inportb(0x40);
}

// A program of channel 0: mode 2 or 3 (the two that run on by themselves, as the BIOS and every
// resident program we know set it) at a count of 2 to 65,536; mode 0 only for our own one-shot.
struct channel0_program {
    uint8_t mode;
    uint32_t count;
};

const channel0_program standard_program = {3, 65536};

// Mode 2 and 3 take their count, LSB then MSB, at once after the control word.
void program_channel0(channel0_program program)
{
    outportb(0x43, (uint8_t)(0x30 | program.mode << 1));
    outportb(0x40, (uint8_t)(program.count & 0xff));
    outportb(0x40, (uint8_t)((program.count >> 8) & 0xff));
}

// The clocks since the program's last interrupt (its last reload in mode 2, the rise of its
// output in mode 3, which counts each half of the period down by two), from a reading. A count
// of 0 is 65,536 just after a reload, or the last clock of a period in an emulator that reads it
// so; a count above the program's (another program's) is taken as a reload.
uint32_t since_interrupt(channel0_program program, channel0_reading reading)
{
    uint32_t count = reading.count;
    if (count == 0) {
        count = program.mode == 2 && program.count < 65536 ? 1 : program.count;
    }
    count = count < program.count ? count : program.count;
    if (program.mode != 3) {
        return program.count - count;
    }
    uint32_t since = (program.count - count) / 2;
    return reading.status & 0x80 ? since : since + program.count / 2;
}

// What the BIOS, or a resident program, left in channel 0, found by listening to it before we
// change it: the mode from the read-back status, the count from the reloads. The count is read
// over and over; where it is about to reload, interrupts go off for the few readings around the
// reload, which then come at equal steps, and the count it reloaded to is the reading after the
// reload, plus the step, plus the reading before: the highest count, however far apart the
// readings. The reloads of a tick of the BIOS at least are averaged (both halves of a period in
// mode 3), and the listening ends on a reload where the output rises: just after an interrupt.
// A mode or a count that no periodic program has (a channel that does not count, BCD, a
// one-shot mode) is taken as the standard program, which the BIOS sets.
const uint32_t find_readings = 400000;
const uint32_t near_reload_steps = 16;

bool found_on_tick;

channel0_program find_program()
{
    uint8_t status = channel0_status();
    channel0_program found = standard_program;
    found.mode = (uint8_t)((status >> 1) & 7);
    found.mode = found.mode >= 6 ? (uint8_t)(found.mode - 4) : found.mode;
    if ((status & 0x31) != 0x30 || (found.mode != 2 && found.mode != 3)) {
        return standard_program;
    }
    uint32_t estimates = 0, sum = 0, heard = 0, step = 0xffff, last = 0, standing = 0;
    for (uint32_t i = 0; i < find_readings && standing < find_readings / 8; i++) {
        uint32_t count = channel0_count();
        if (count == 0) {
            continue;
        }
        standing = count == last ? standing + 1 : 0;
        if (count < last && last - count < step) {
            step = last - count;
        }
        last = count;
        if (step == 0xffff || count > near_reload_steps * step) {
            continue;
        }
        uint16_t flags = interrupts_off();
        uint32_t before = count, steps = 0, stepped = 0, missed = 0, after = 0;
        for (uint32_t j = 0; j < 8 * near_reload_steps; j++) {
            uint32_t now = channel0_count();
            if (now == 0) {
                missed++;
            } else if (now <= before) {
                stepped += before - now;
                steps += missed + 1;
                before = now;
                missed = 0;
            } else {
                after = now;
                break;
            }
        }
        bool rose = channel0_status() & 0x80;
        uint16_t tick = ticks();
        interrupts_as_before(flags);
        found_on_tick = ticks() != tick;
        if (after == 0 || steps == 0) {
            continue;
        }
        uint32_t estimate = after - before + (stepped * (missed + 1) + steps / 2) / steps;
        sum += estimate;
        estimates++;
        heard += found.mode == 2 ? estimate : estimate / 2;
        last = after;
        if ((found.mode == 2 || (estimates >= 2 && rose)) && (heard >= 65536 || estimates >= 16)) {
            uint32_t count = (sum + estimates / 2) / estimates;
            if (found.mode == 3) {
                count = (count + 1) & ~1u;
            }
            // Good to a few clocks, where the counts that programs set are 65,536 / K as a rule.
            uint32_t round = (count + 128) & ~255u;
            count = count + 4 >= round && count <= round + 4 ? round : count;
            found.count = count > 65536 ? 65536 : count < 2 ? 2 : count;
            return found;
        }
    }
    return standard_program;
}

channel0_program found_program = standard_program;
bool program_found = false;
uint8_t found_speaker_bits;

// The time that the timer's interrupts take the place of the BIOS's ticks, counted from the last
// interrupt of the found program before it began: the clock as it was then, the clocks up to
// the start of the program that runs now, that program, and dos_interrupts_served at its start
// (less a spurious one that its control word raised). `phase` is how long before that last
// interrupt the last tick of the BIOS came: 0 where every interrupt is a tick, or where one just
// came; where a resident program passes only some of a faster timer's interrupts on to the
// BIOS, and we do not know which, half of what it may be.
struct timer_account {
    time_of_day start;
    uint32_t phase;
    uint64_t clocks;
    channel0_program current;
    uint32_t served;
};

timer_account account;

// The account begins at a quiet moment with the found program running: returns its reading then.
channel0_reading begin_account(uint32_t phase)
{
    uint16_t flags = quiet_moment();
    channel0_reading reading = read_channel0();
    account.start = read_clock();
    account.phase = phase;
    account.clocks = 0;
    account.current = found_program;
    account.served = dos_interrupts_served;
    interrupts_as_before(flags);
    return reading;
}

// The clocks of the account at the reading, which is taken at a quiet moment.
uint64_t account_clocks(channel0_reading reading)
{
    return account.clocks +
           (uint64_t)(dos_interrupts_served - account.served) * account.current.count +
           since_interrupt(account.current, reading);
}

// A control word for mode 2 or 3 sets the output high: where it was low, that is an interrupt
// at once, which no period of the program after it holds.
uint32_t spurious_interrupts(channel0_reading reading)
{
    return reading.status & 0x80 ? 0 : 1;
}

// A window's program, and with it dos_probe_body's credit: armed here, interrupts off, not by
// the window's first pass alone, since a chain whose calls outlast the new period from its first
// interrupt on leaves main no instruction to reach that pass with, and the window would wait for
// passes that never run.
const uint16_t probe_credit = 3;

void switch_program(channel0_program next)
{
    uint16_t flags = quiet_moment();
    channel0_reading reading = read_channel0();
    account.clocks = account_clocks(reading);
    account.served = dos_interrupts_served + spurious_interrupts(reading);
    account.current = next;
    program_channel0(next);
    dos_probe_starved = 0;
    dos_probe_credit = probe_credit;
    interrupts_as_before(flags);
}

// Puts the found program back so that its next interrupt comes where it would have come had we
// never changed it, and sets the time of day to what the BIOS would have counted by then: the
// remaining part of its period runs in mode 0 (its output rises, an interrupt, at the end of
// the count), and the found program starts again at that moment, interrupts still off, so its
// first period starts at the interrupt. At least min_lead clocks go to the one-shot, so that a
// count written within them is not one that is already over; where they do not pass within
// lead_tries readings (channel 0 stopped by dos_probe_body, so that the account stands still),
// the one-shot is made min_lead long, its interrupt that much late.
const uint32_t min_lead = 256;
const uint32_t lead_tries = 1024;
const uint32_t one_shot_readings = 200000;

void end_account()
{
    uint16_t flags;
    uint64_t clocks;
    uint32_t lead;
    for (uint32_t tries = 0;; tries++) {
        flags = quiet_moment();
        clocks = account_clocks(read_channel0());
        lead = found_program.count - remainder_of(clocks, found_program.count);
        if (lead >= min_lead || lead * 2 >= found_program.count) {
            break;
        }
        if (tries >= lead_tries) {
            lead = min_lead;
            break;
        }
        interrupts_as_before(flags);
    }
    program_channel0({0, lead});
    // The ticks due before the interrupt that ends the one-shot, which brings the next itself
    // where every interrupt is a tick.
    time_of_day mended = account.start;
    mended.ticks += (uint32_t)((account.phase + clocks + lead - 1) >> 16);
    if (mended.ticks >= ticks_per_day) {
        mended.ticks -= ticks_per_day;
        mended.midnight = 1;
    }
    write_clock(mended);
    uint16_t last = 0xffff;
    for (uint32_t i = 0; i < one_shot_readings; i++) {
        channel0_reading reading = read_channel0();
        if (reading.status & 0x80 || reading.count > last) {
            break;
        }
        last = reading.count;
    }
    program_channel0(found_program);
    account.current = found_program;
    interrupts_as_before(flags);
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

// Whether it has just found the program, and the finding ended on a tick of the BIOS.
bool find_once()
{
    if (program_found) {
        return false;
    }
    found_on_tick = false;
    found_program = find_program();
    program_found = true;
    return found_on_tick;
}

}  // namespace

void note_time_of_day()
{
    find_once();
    found_speaker_bits = inportb(0x61) & 0x03;
    setvect(8, dos_count_body);
    uint32_t phase = (65536 - found_program.count) / 2;
    // The player sets its own program at once: the found one is accounted up to here, and the
    // interrupt that the player's control word may raise is no period of its own.
    uint16_t flags = quiet_moment();
    channel0_reading reading = begin_account(phase);
    account.clocks = account_clocks(reading);
    account.served += spurious_interrupts(reading);
    interrupts_as_before(flags);
}

// Main has put back the standard program and vector 8 (which takes our counting entry off):
// every interrupt that came through our entry since the note was one of `period` clocks, the
// last one cut short by the standard program, whose control word raised one more where the
// output was low. Either way, the time to the standard program's start lies within half a
// period of those interrupts' periods; from there channel 0 measures it.
void mend_time_of_day(uint32_t period)
{
    uint32_t served = dos_interrupts_served;
    account.clocks += (uint64_t)(served - account.served) * period;
    account.current = standard_program;
    account.served = served;
    outportb(0x61, (uint8_t)((inportb(0x61) & 0xfc) | found_speaker_bits));
    end_account();
}

bool timer_interrupt_arrives()
{
    return passes_while_tick(ticks()) != 0;
}

namespace
{

uint32_t window_length(uint32_t divisor, uint32_t clocks)
{
    uint32_t interrupts = clocks / divisor;
    interrupts = interrupts < window_interrupts ? interrupts : window_interrupts;
    uint32_t tick = 65536 / divisor + 1;
    interrupts = interrupts > tick ? interrupts : tick;
    return interrupts > fewest_window_interrupts ? interrupts : fewest_window_interrupts;
}

// The windows, each at a longer period than the one before, until one whose every pass saw at
// most one interrupt: then no call of the chain ran past the next reload, and its figures are
// exact. `longest` is the longest pass with an interrupt that any window saw: the heavy call
// that made a window end may not come again in the next. `end` tells how the last window
// ended: not whole where a call is longer than the full count, where the chain leaves the passes
// too little time, or where another program set channel 0.
uint32_t measured_divisor(uint32_t divisor, uint32_t per_tick, dos_chain_figures &figures,
                          uint32_t &longest, dos_window_end &end)
{
    longest = 0;
    uint32_t several = 0;
    for (;;) {
        // Four times the passes that the window's periods hold at the speed measured (a pass
        // is some 40 instructions, 4 per pass of the tick loop): a chain that lets them run
        // only a quarter of the time would end the window here.
        uint32_t interrupts = window_length(divisor, window_clocks);
        uint32_t bound = scaled(interrupts * 4 * divisor, tick_pass_instructions * per_tick,
                                chain_pass_instructions * 65536);
        switch_program({2, divisor});
        end = (dos_window_end)dos_chain_window((uint16_t)divisor, interrupts, bound, &figures);
        uint32_t seen = end == dos_window_whole     ? figures.longest
                        : end == dos_window_several ? figures.several_clocks
                                                    : 0;
        longest = seen > longest ? seen : longest;
        if (end == dos_window_several && figures.several_clocks > several) {
            several = figures.several_clocks;
        }
        if (end == dos_window_whole || end == dos_window_rewritten || divisor >= 65535) {
            break;
        }
        // A call ran past the next reload: a period half as long again as the pass that held it
        // (its clocks are as long as the call, or shorter where interrupts were lost), and at
        // least twice the last one; twice the last where the passes ran out.
        uint32_t next = end == dos_window_several ? figures.several_clocks * 3 / 2 : 0;
        next = next > divisor * 2 ? next : divisor * 2;
        divisor = next < 65535 ? next : 65535;
    }
    // A call ran past a reload at a shorter period, and the last window did not hear it again
    // (it is rare; heard, it would make a pass half as long as the one that held it and the call
    // after it): that pass is heard short where interrupts were lost in it, so the call is taken
    // to be as long as twice that pass, or the last period.
    if (end == dos_window_whole && several && figures.longest * 2 < several) {
        uint32_t guess = several * 2 > divisor ? several * 2 : divisor;
        longest = longest > guess ? longest : guess;
    }
    // One that set channel 0 between our readings shows in its mode (where dos_probe_body did
    // not stop it).
    if (end != dos_window_starved && ((channel0_status() >> 1) & 3) != 2) {
        end = dos_window_rewritten;
    }
    return divisor;
}

// Another program runs channel 0 as it wants: every figure of ours would be wrong, and so would
// playback. The timer and vector 8 are back as found; the message is the player's kind.
[[noreturn]] void refuse_beside_timer_setter()
{
    printf("Error: Another program sets the timer\n");
    dos_exit(255);
}

}  // namespace

uint32_t highest_served_rate()
{
    const uint32_t no_rate = pit_input_hz / 65536;  // 18 Hz: below every rate we play
    // The program found, then the speed, changing nothing in the timer: passes of the tick loop
    // from one BIOS tick to the next. The finding ends just after an interrupt; where that was
    // no tick (a resident program passes only some on to the BIOS), the next tick is waited for.
    if (!find_once() && passes_while_tick(ticks()) == 0) {
        return no_rate;
    }
    uint32_t per_tick = passes_while_tick(ticks());
    if (per_tick == 0) {
        return no_rate;
    }
    // Instructions per timer clock: tick_pass_instructions * per_tick / 65,536.
    uint32_t divisor = probe_period_instructions * 65536 / tick_pass_instructions / per_tick;
    if (divisor < fastest_probe_divisor) {
        divisor = fastest_probe_divisor;
    }
    if (divisor > 65535 / 4) {
        return no_rate;  // below some 150,000 instructions a second: not a PC this can play on
    }

    // Then the chain on vector 8, behind a body of ours that counts the interrupts, as the
    // player's handler will stand in front of it. A tick has just come: the account's phase is 0.
    dos_chain_figures figures;
    isr_pointer chain = getvect(8);
    setvect(8, dos_probe_body);
    begin_account(0);
    dos_window_end end;
    uint32_t longest_pass;
    divisor = measured_divisor(divisor, per_tick, figures, longest_pass, end);
    end_account();
    setvect(8, chain);

    uint32_t quiet_passes = figures.passes - figures.interrupts;
    uint32_t quiet_clocks = figures.clocks - figures.interrupt_clocks;
    if (end == dos_window_rewritten ||
        (end == dos_window_whole &&
         (figures.passes <= figures.interrupts || figures.clocks < figures.interrupt_clocks))) {
        refuse_beside_timer_setter();
    }
    if (end != dos_window_whole) {
        return no_rate;  // a call longer than the full count, or a chain that leaves no time
    }
    // In sixteenths of a clock: a pass without an interrupt, then the chain's average call and
    // the longest that any window saw, beyond the pass that it fell in (our entry and
    // dos_probe_body with it), and the rest of our own path at the time per instruction of the
    // passes.
    uint32_t pass = scaled(quiet_clocks, 16, quiet_passes);
    uint32_t with_interrupts = scaled(figures.interrupt_clocks, 16, figures.interrupts);
    uint32_t average = with_interrupts > pass ? with_interrupts - pass : 0;
    uint32_t longest = longest_pass * 16 > pass ? longest_pass * 16 - pass : 0;
    uint32_t ours =
        scaled(our_path_instructions - probe_path_instructions, pass, chain_pass_instructions);
    if (pass == 0xffffffff || average > 16 * 65536) {
        refuse_beside_timer_setter();  // figures that no timer of its own gives
    }
    if (longest > 16 * 65536) {
        return no_rate;
    }
    uint32_t shortest_period = ((average + ours) * period_parts / busy_parts + 15) / 16;
    uint32_t longest_call = (longest + ours + 15) / 16;
    if (shortest_period < longest_call) {
        shortest_period = longest_call;
    }
    if (shortest_period < 2) {
        shortest_period = 2;  // mode 3 takes no count below 2
    }
    // A period longer than the full count is none that the timer can set.
    return shortest_period > 65536 ? no_rate : pit_input_hz / shortest_period;
}
