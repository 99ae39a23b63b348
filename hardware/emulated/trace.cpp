#include "trace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace emulated
{

namespace
{

int trace_fd = -1;
const char *trace_path = "";
bool failed = false;
off_t file_length = 0;  // what the file holds: whole lines only
char buffer[1 << 16];
size_t used = 0;
constexpr size_t longest_line = 160;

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

// Async-signal-safe: a write fails inside the interrupt signal's handler as often as in main.
void report_failure(int error)
{
    const char *parts[] = {"bliptune: BLIPTUNE_TRACE=", trace_path,
                           " cannot be written: ", strerrordesc_np(error),
                           "; the trace ends before the run does\n"};
    for (const char *part : parts) {
        ssize_t ignored = write(STDERR_FILENO, part, std::strlen(part));
        (void)ignored;
    }
}

// Gives up the trace after a failed write, cut back to its last whole line, so that what is
// there is still a trace.
void fail(int error)
{
    failed = true;
    report_failure(error);
    int ignored = ftruncate(trace_fd, file_length);
    (void)ignored;
    close(trace_fd);
    trace_fd = -1;
}

}  // namespace

bool trace_open(const char *path)
{
    trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    trace_path = path;
    return trace_fd >= 0;
}

bool trace_failed()
{
    return failed;
}

bool trace_enabled()
{
    return trace_fd >= 0;
}

void trace_port(clock_t64 clock, const char *direction, unsigned port, uint8_t value)
{
    if (trace_fd < 0) {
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
    if (trace_fd < 0) {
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
    if (trace_fd < 0) {
        return;
    }
    begin_line(clock);
    put("irq 0");
    end_line();
}

void trace_exit(clock_t64 clock, bool by_signal, int status, const FinalState &state)
{
    if (trace_fd < 0) {
        return;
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
    trace_flush();
}

// The buffer holds whole lines: once all of it is written, so is the file.
void trace_flush()
{
    size_t written = 0;
    while (trace_fd >= 0 && written < used) {
        ssize_t n = write(trace_fd, buffer + written, used - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail(n < 0 ? errno : ENOSPC);  // the rest of the trace is lost, not the playback
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (trace_fd >= 0) {
        file_length += static_cast<off_t>(used);
    }
    used = 0;
}

}  // namespace emulated
