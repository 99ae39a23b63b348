// What the runtime offers beyond <stdio.h>, to the DOS back end of hardware/ and to start.S.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

extern "C" {

// Reads up to count bytes from an open stream to segment:offset, which may lie outside our
// segment; returns the number of bytes read (fewer at the end of the file or on an error).
size_t dos_read(FILE *stream, uint16_t segment, uint16_t offset, uint16_t count);

// Standard output unbuffered if it is a character device.
void dos_setup_streams();

// Sets the streams up and splits the command tail; returns argc, with dos_argv filled.
int dos_setup();
extern char *dos_argv[];

// The end of the program: standard output written out, the streams closed, then DOS function
// 4Ch with the low 8 bits of status.
[[noreturn]] void dos_exit(int status);
}
