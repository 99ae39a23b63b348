#include "host/trace.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/process_end.h"
#include "host/standard_error.h"

namespace emulated
{

namespace
{

int trace_fd = -1;
const char *trace_path = "";
bool failed = false;
bool may_wait = false;    // not a plain file: a write can wait for a reader
bool gave_way = false;    // a wait for room gave way to an ending signal: only the last line
bool ending = false;      // the last line is on its way
bool partly_out = false;  // the buffer begins with the rest of a line that is partly written
off_t file_length = 0;    // what the file holds: whole lines only
off_t last_line_at = 0;   // after a failure: where the last line goes
char buffer[1 << 16];
size_t used = 0;
constexpr size_t longest_line = 160;

// Where interrupts' lines begin: those in the buffer (as offsets into it) and the last few the
// file holds (as offsets into the file), enough to go back a line's room from any failure.
// A failed write cuts the file back to one of them, found without reading the file back (a
// trace may be a file that can be written and not read).
uint32_t buffered_irqs[sizeof buffer / 8];
size_t buffered_irq_count = 0;
off_t written_irqs[32];
size_t written_irq_count = 0;  // of all time; the last 32 are kept

void put(const char *text)
{
    size_t length = std::strlen(text);
    std::memcpy(buffer + used, text, length);
    used += length;
}

void put_decimal(uint64_t value)
{
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        buffer[used++] = digits[--n];
    }
}

void put_hex_byte(uint8_t value)
{
    static const char hex[] = "0123456789abcdef";
    buffer[used++] = '0';
    buffer[used++] = 'x';
    buffer[used++] = hex[value >> 4];
    buffer[used++] = hex[value & 0x0f];
}

// Every line starts with the clock and ends with a line feed; the buffer is written out
// whenever another line might not fit.
void begin_line(clock_t64 clock)
{
    if (used + longest_line > sizeof buffer) {
        trace_flush();
    }
    put_decimal(clock);
    buffer[used++] = ' ';
}

void end_line()
{
    buffer[used++] = '\n';
}

bool tracing()
{
    return trace_fd >= 0 && !failed && !gave_way;
}

// How long the last line may wait for room: the process is ending, and a pipe that nobody
// reads would hold it for good.
constexpr int last_line_patience_ms = 500;

// Until the file takes more, or (while the machine runs) until a signal that ends the process
// waits to be taken, or (at the end) until the last line's patience is spent.
bool wait_for_room(int &waited_ms)
{
    for (;;) {
        pollfd room{trace_fd, POLLOUT, 0};
        if (poll(&room, 1, 10) != 0) {
            return true;  // room, or an error that the next write reports
        }
        waited_ms += 10;
        if (ending ? waited_ms >= last_line_patience_ms : ending_signal_pending()) {
            return false;
        }
    }
}

// Async-signal-safe: a write fails inside the interrupt signal's handler as often as in main.
void report_failure(int error)
{
    const char *parts[] = {"bliptune: BLIPTUNE_TRACE=", trace_path,
                           " cannot be written: ", strerrordesc_np(error),
                           "; the trace ends before the run does"};
    char line[PATH_MAX + 256];
    size_t length = 0;
    for (const char *part : parts) {
        size_t n = std::min(std::strlen(part), sizeof line - 1 - length);
        std::memcpy(line + length, part, n);
        length += n;
    }
    line[length] = '\0';
    say(line);
}

// The start of the last interrupt's line at or before `limit`, or 0: cut there, the trace ends
// with whole interrupts (and main's accesses after the last of them).
off_t interrupt_before(off_t limit)
{
    for (size_t i = buffered_irq_count; i > 0; i--) {
        off_t at = file_length + buffered_irqs[i - 1];
        if (at <= limit) {
            return at;
        }
    }
    size_t kept = std::min<size_t>(written_irq_count, std::size(written_irqs));
    for (size_t i = 0; i < kept; i++) {
        off_t at = written_irqs[(written_irq_count - 1 - i) % std::size(written_irqs)];
        if (at <= limit) {
            return at;
        }
    }
    return 0;
}

// The buffer's first `written` bytes are in the file: their interrupts join the file's.
void move_on(size_t written)
{
    size_t moved = 0;
    while (moved < buffered_irq_count && buffered_irqs[moved] < written) {
        written_irqs[written_irq_count++ % std::size(written_irqs)] =
            file_length + buffered_irqs[moved];
        moved++;
    }
    for (size_t i = moved; i < buffered_irq_count; i++) {
        buffered_irqs[i - moved] = static_cast<uint32_t>(buffered_irqs[i] - written);
    }
    buffered_irq_count -= moved;
    file_length += static_cast<off_t>(written);
}

// Gives up the trace after a failed write: the file is cut back to an interrupt's first line
// that leaves room for the last line where the failed write ended, so that what is there is
// still a trace and can still say how the run ended.
void fail(int error, size_t written)
{
    failed = true;
    report_failure(error);
    off_t reached = file_length + static_cast<off_t>(written);
    last_line_at = interrupt_before(reached - static_cast<off_t>(longest_line));
    int ignored = ftruncate(trace_fd, last_line_at);
    (void)ignored;
}

}  // namespace

void trace_begin(int fd, const char *path)
{
    trace_path = path;
    struct stat status;
    // A pipe or a device keeps writes that would wait from waiting blind: trace_flush waits
    // for room itself, and gives way to a signal that ends the process.
    may_wait = fstat(fd, &status) != 0 || !S_ISREG(status.st_mode);
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, may_wait ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
    trace_fd = fd;
}

bool trace_failed()
{
    return failed;
}

void trace_port(clock_t64 clock, const char *direction, unsigned port, uint8_t value)
{
    if (!tracing()) {
        return;
    }
    begin_line(clock);
    put(direction);
    buffer[used++] = ' ';
    put_hex_byte(static_cast<uint8_t>(port));
    buffer[used++] = ' ';
    put_hex_byte(value);
    end_line();
}

void trace_vector(clock_t64 clock, const char *operation, unsigned vector, const char *handler)
{
    if (!tracing()) {
        return;
    }
    begin_line(clock);
    put(operation);
    buffer[used++] = ' ';
    put_decimal(vector);
    buffer[used++] = ' ';
    put(handler);
    end_line();
}

void trace_irq(clock_t64 clock)
{
    if (!tracing()) {
        return;
    }
    if (used + longest_line > sizeof buffer) {
        trace_flush();
    }
    buffered_irqs[buffered_irq_count++] = static_cast<uint32_t>(used);
    begin_line(clock);
    put("irq 0");
    end_line();
}

void trace_exit(clock_t64 clock, bool by_signal, int status, const FinalState &state)
{
    if (trace_fd < 0) {
        return;
    }
    if (failed) {
        used = 0;  // the line that was begun when the write failed is not part of the trace
    }
    if (gave_way && !failed) {
        // A signal ends the process while the reader is slow: the lines still held would keep
        // the last one from it. The interrupt that is partly out is finished first, so that the
        // trace still reads as whole interrupts; the later ones are left out.
        size_t keep = used;
        for (size_t i = 0; i < buffered_irq_count; i++) {
            if (buffered_irqs[i] > 0 || !partly_out) {
                keep = buffered_irqs[i];
                break;
            }
        }
        used = keep;
        buffered_irq_count = 0;
        gave_way = false;
    }
    ending = true;
    if (used + longest_line > sizeof buffer) {
        trace_flush();
        if (used + longest_line > sizeof buffer) {
            return;  // a reader that takes nothing more gets no last line either
        }
    }
    begin_line(clock);
    put("exit ");
    if (by_signal) {
        put("signal:");
    }
    put_decimal(static_cast<uint64_t>(status));
    put(" ch0=");
    put_decimal(state.counter0_mode);
    buffer[used++] = '/';
    put_decimal(state.counter0_count);
    put(" port61=");
    put_hex_byte(state.port61);
    put(" vector8=");
    put(state.vector8);
    put(" ticks=");
    put_decimal(state.ticks);
    end_line();
    if (!failed) {
        trace_flush();
        return;
    }
    // In the room kept for it; a line that does not fit there is not left half written.
    ssize_t n = pwrite(trace_fd, buffer, used, last_line_at);
    if (n != static_cast<ssize_t>(used)) {
        int ignored = ftruncate(trace_fd, last_line_at);
        (void)ignored;
    }
    used = 0;
}

// How much of the buffer's first `length` bytes one write may take. Into a pipe, whole lines of
// at most PIPE_BUF bytes, which the pipe takes whole or not at all: a reader never sees a line
// cut in half, however the writing ends.
size_t piece(size_t from, size_t length)
{
    if (!may_wait || length - from <= PIPE_BUF) {
        return length - from;
    }
    const char *start = buffer + from;
    for (size_t n = PIPE_BUF; n > 0; n--) {
        if (start[n - 1] == '\n') {
            return n;
        }
    }
    return PIPE_BUF;
}

// The buffer holds whole lines: once all of it is written, so is the file. Where a wait for
// room gives way, the rest stays in the buffer, to go before the last line unless the end
// drops it.
void trace_flush()
{
    size_t written = 0;
    int waited_ms = 0;
    while (trace_fd >= 0 && !failed && written < used) {
        ssize_t n = write(trace_fd, buffer + written, piece(written, used));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN && may_wait) {
            if (wait_for_room(waited_ms)) {
                continue;
            }
            gave_way = true;
            break;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC, written);  // the trace is lost, not the playback
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (failed) {
        used = 0;
        buffered_irq_count = 0;
        return;
    }
    partly_out = written > 0 && buffer[written - 1] != '\n';
    move_on(written);
    std::memmove(buffer, buffer + written, used - written);
    used -= written;
}

}  // namespace emulated
