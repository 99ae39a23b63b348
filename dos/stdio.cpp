// Streams over DOS file handles: standard output in text mode, files opened for reading.

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include "msdos.h"
#include "runtime.h"

struct FILE {
    int handle;  // -1: the slot is free
    bool text;   // a line feed goes out as CR LF
    bool unbuffered;
    char *buffer;  // output streams only
    uint16_t used;
};

namespace
{

const uint16_t block_size = 512;
char output_block[block_size];

// Standard output, and room for the one file that the player opens (and one to spare).
FILE streams[3] = {{1, true, false, output_block, 0},
                   {-1, false, false, nullptr, 0},
                   {-1, false, false, nullptr, 0}};

// INT 21h function 40h, Write to File or Device. A failed write is not reported: nobody
// examines the result of a print.
void write_block(FILE *stream)
{
    dos::registers r;
    r.ax = 0x4000;
    r.bx = (uint16_t)stream->handle;
    r.cx = stream->used;
    r.dx = (uint16_t)(uintptr_t)stream->buffer;
    dos::int21(r);
    stream->used = 0;
}

void put(FILE *stream, char c)
{
    if (c == '\n' && stream->text) {
        put(stream, '\r');
    }
    stream->buffer[stream->used++] = c;
    if (stream->used == block_size) {
        write_block(stream);
    }
}

void put_decimal(FILE *stream, unsigned long value)
{
    char digits[10];  // 4,294,967,295 has ten
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        put(stream, digits[--n]);
    }
}

}  // namespace

FILE *const stdout = &streams[0];

void dos_setup_streams()
{
    // INT 21h function 4400h, Get Device Information: bit 7 of DX is set for a character device
    // (the console, NUL, a printer) and clear for a file.
    dos::registers r;
    r.ax = 0x4400;
    r.bx = 1;
    if (!dos::int21(r) && (r.dx & 0x80)) {
        stdout->unbuffered = true;
    }
}

int printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    for (const char *p = format; *p; p++) {
        if (*p != '%') {
            put(stdout, *p);
            continue;
        }
        if (p[1] == 's') {
            for (const char *s = va_arg(arguments, const char *); *s; s++) {
                put(stdout, *s);
            }
            p += 1;
        } else if (p[1] == 'l' && p[2] == 'u') {
            put_decimal(stdout, va_arg(arguments, unsigned long));
            p += 2;
        } else if (p[1] == '%') {
            put(stdout, '%');
            p += 1;
        } else {
            put(stdout, '%');  // a conversion we do not know is printed as it stands
        }
    }
    va_end(arguments);
    if (stdout->unbuffered) {
        fflush(stdout);
    }
    return 0;
}

int fflush(FILE *stream)
{
    if (stream->buffer && stream->used > 0) {
        write_block(stream);
    }
    return 0;
}

// Only reading is needed, and binary and text reading are the same here.
FILE *fopen(const char *name, const char *mode)
{
    if (mode[0] != 'r' || (mode[1] != '\0' && (mode[1] != 'b' || mode[2] != '\0'))) {
        return nullptr;
    }
    for (FILE &stream : streams) {
        if (stream.handle != -1) {
            continue;
        }
        // INT 21h function 3Dh, Open File, access code 0: read only. A directory, a missing
        // file or a name DOS does not accept all end here with the carry set.
        dos::registers r;
        r.ax = 0x3d00;
        r.dx = (uint16_t)(uintptr_t)name;
        if (dos::int21(r)) {
            return nullptr;
        }
        stream = {r.ax, false, false, nullptr, 0};
        return &stream;
    }
    return nullptr;
}

// INT 21h function 42h, Move File Pointer: AL the origin, CX:DX the signed offset; the new
// position comes back in DX:AX.
static bool move_pointer(FILE *stream, long offset, int whence, long *position)
{
    dos::registers r;
    r.ax = (uint16_t)(0x4200 | whence);
    r.bx = (uint16_t)stream->handle;
    r.cx = (uint16_t)((unsigned long)offset >> 16);
    r.dx = (uint16_t)offset;
    if (dos::int21(r)) {
        return false;
    }
    *position = (long)((unsigned long)r.dx << 16 | r.ax);
    return true;
}

int fseek(FILE *stream, long offset, int whence)
{
    long position;
    return move_pointer(stream, offset, whence, &position) ? 0 : -1;
}

long ftell(FILE *stream)
{
    long position;
    return move_pointer(stream, 0, SEEK_CUR, &position) ? position : -1L;
}

size_t dos_read(FILE *stream, uint16_t segment, uint16_t offset, uint16_t count)
{
    // INT 21h function 3Fh, Read from File, to DS:DX. A read from a file gives all that was
    // asked for unless the file ends; we go on until it does, or fails.
    size_t total = 0;
    while (total < count) {
        dos::registers r;
        r.ax = 0x3f00;
        r.bx = (uint16_t)stream->handle;
        r.cx = (uint16_t)(count - total);
        r.dx = (uint16_t)(offset + total);
        r.ds = segment;
        if (dos::int21(r) || r.ax == 0) {
            break;
        }
        total += r.ax;
    }
    return total;
}

size_t fread(void *buffer, size_t size, size_t count, FILE *stream)
{
    unsigned long bytes = (unsigned long)size * count;
    if (size == 0 || bytes > 0xffff) {
        return 0;
    }
    return dos_read(stream, dos::our_segment(), (uint16_t)(uintptr_t)buffer, (uint16_t)bytes) /
           size;
}

int fclose(FILE *stream)
{
    fflush(stream);
    dos::registers r;
    r.ax = 0x3e00;
    r.bx = (uint16_t)stream->handle;
    bool failed = dos::int21(r);
    if (stream != stdout) {
        stream->handle = -1;
    }
    return failed ? EOF : 0;
}

void dos_exit(int status)
{
    fflush(stdout);
    for (FILE &stream : streams) {
        if (&stream != stdout && stream.handle != -1) {
            fclose(&stream);
        }
    }
    dos::registers r;
    r.ax = (uint16_t)(0x4c00 | (status & 0xff));
    dos::int21(r);
    __builtin_unreachable();
}
