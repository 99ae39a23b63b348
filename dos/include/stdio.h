// The part of <stdio.h> that bliptune uses, for MS-DOS (dos/stdio.cpp).
//
// Streams are DOS file handles. Files open for reading only ("rb"), and there is no text
// translation on them. Standard output is in text mode: a line feed goes out as CR LF. It is
// unbuffered (one write per printf) while it is a character device and fully buffered in
// 512-byte blocks otherwise. printf knows %s, %lu and %%.
#pragma once

#include <stddef.h>

#define EOF (-1)
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2

struct FILE;

extern "C" {

extern FILE *const stdout;

int printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int fflush(FILE *stream);

FILE *fopen(const char *name, const char *mode);
int fseek(FILE *stream, long offset, int whence);
long ftell(FILE *stream);
size_t fread(void *buffer, size_t size, size_t count, FILE *stream);
int fclose(FILE *stream);
}
