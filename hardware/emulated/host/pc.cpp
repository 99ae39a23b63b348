// The hardware calls of hardware.h on the emulated PC.

#include "host/pc.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/interrupt_clock.h"
#include "host/playback_notes.h"
#include "host/process_end.h"
#include "host/standard_error.h"
#include "host/trace.h"
#include "machine/bios_timer.h"
#include "machine/machine.h"

using namespace emulated;

namespace
{

// Main's hardware accesses are indivisible, as bus cycles are: the interrupt signal waits
// until the access is done, and so does every signal that would end the process, whose end
// writes the trace's last line after the access's own. Inside a handler they wait already.
// The player touches the machine only once it has decided to play, so its first access is
// when the notes on the run are said (before the signals are held: a write may block).
class BusCycle
{
  public:
    BusCycle() : from_main_(!machine.in_interrupt)
    {
        if (from_main_) {
            say_playback_notes();
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, &before_);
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
    trace_vector(machine.now, "getvect", static_cast<unsigned>(vector),
                 machine.vectors.name_of(handler));
    return handler;
}

void setvect_named(int vector, isr_pointer handler, const char *name)
{
    BusCycle cycle;
    machine.vectors.name_handler(handler, name);
    trace_vector(machine.now, "setvect", static_cast<unsigned>(vector),
                 machine.vectors.name_of(handler));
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

namespace
{

// What the player gets for a file that is no regular file (a fifo, a device): a stream that
// can be neither measured nor read, as a pipe's contents cannot be measured, so that the
// player refuses it at once instead of waiting for a writer or reading a device without end.
FILE *unmeasurable_stream(int fd)
{
    close(fd);
    cookie_io_functions_t nothing{nullptr, nullptr, nullptr, nullptr};
    return fopencookie(nullptr, "r", nothing);
}

// Whether the machine writes to the file `input` open on `fd`: standard output or error, or one
// of the outputs it opened itself (the trace, the capture, SDL's disk file: all close-on-exec,
// as no descriptor it inherited is). Names which, or null.
const char *written_by_the_machine(int fd, const struct stat &input)
{
    for (int other = 1; other < 1024; other++) {
        struct stat status;
        int flags = fcntl(other, F_GETFL);
        if (other == fd || flags < 0 || (flags & O_ACCMODE) == O_RDONLY ||
            (other > 2 && (fcntl(other, F_GETFD) & FD_CLOEXEC) == 0) ||
            fstat(other, &status) != 0 || status.st_dev != input.st_dev ||
            status.st_ino != input.st_ino) {
            continue;
        }
        return other == 1   ? "standard output"
               : other == 2 ? "standard error"
                            : "one of the emulated PC's outputs";
    }
    return nullptr;
}

}  // namespace

FILE *open_file(const char *name, const char *mode)
{
    (void)mode;  // the player's only mode is "rb", which is the descriptor's here
    // Opening a fifo waits for its writer, and a terminal would become the controlling one.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
        close(fd);
        errno = EISDIR;
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        return unmeasurable_stream(fd);
    }
    // Played while it is written, the file would be destroyed by what the run writes into it
    // (`bliptune in.wav >> in.wav`): refused before the first byte, as cat refuses it.
    if (const char *writer = written_by_the_machine(fd, status); writer != nullptr) {
        say_format("bliptune: %s cannot be played: it is the file of %s, which the run writes",
                   name, writer);
        close(fd);
        fail_to_start();
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return nullptr;
    }
    note_opened_file(name, fd);
    return file;
}

namespace
{
BiosDataArea noted_time_of_day;
}

void note_time_of_day()
{
    BusCycle cycle;
    noted_time_of_day = bios_data_area;
}

// The ticks counted since the note came one per interrupt of `period` clocks: the clock is set
// to the note and moved on by what they stand for at 65,536 clocks a tick, to the nearest. A day
// that only the fast ticks ended is none, so the flag is the note's until the real time ends one.
void mend_time_of_day(uint32_t period)
{
    BusCycle cycle;
    uint64_t clocks = (uint64_t)bios_data_area.ticks_since(noted_time_of_day) * period;
    BiosDataArea mended = noted_time_of_day;
    mended.advance((uint32_t)((clocks + 32768) >> 16));
    bios_data_area = mended;
}
