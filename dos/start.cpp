// main's arguments, from the program segment prefix (PSP).
//
// DOS hands a program its command line as one string, the command tail at offset 80h of the
// PSP: a length byte, then the text after the program's name, ended by a carriage return.
// Splitting it into words is the runtime's job; ours splits at blanks and tabs, lets a pair of
// double quotes hold blanks (the quotes themselves are dropped) and changes no letter's case.

#include <stdint.h>

#include "msdos.h"
#include "runtime.h"

namespace
{

const uint16_t command_tail = 0x80;
const uint16_t environment_pointer = 0x2c;
const int tail_room = 127;  // the length byte's largest value that leaves room for the CR
const int longest_path = 80;

char words[tail_room + 1];        // the arguments one after another, each ended by a zero
char program_path[longest_path];  // argv[0]
int word_count;

// The program's own path, as DOS 3 and later put it after the environment's strings: those
// end with an empty string, then come a word (the count 1) and the path.
void find_program_path()
{
    uint16_t psp = dos::our_segment();
    uint16_t environment = (uint16_t)(dos::far_read(psp, environment_pointer) |
                                      dos::far_read(psp, environment_pointer + 1) << 8);
    if (environment == 0) {
        return;
    }
    uint16_t at = 0;
    while (at < 0x7ff0 &&
           (dos::far_read(environment, at) != 0 || dos::far_read(environment, at + 1) != 0)) {
        at++;
    }
    at += 2;
    if (dos::far_read(environment, at) != 1 || dos::far_read(environment, at + 1) != 0) {
        return;
    }
    at += 2;
    for (int i = 0; i < longest_path - 1; i++) {
        char c = (char)dos::far_read(environment, at + i);
        if (c == 0) {
            break;
        }
        program_path[i] = c;
    }
}

}  // namespace

char *dos_argv[tail_room / 2 + 3];  // the most words a tail can hold, argv[0] and the null

int dos_setup()
{
    dos_setup_streams();
    find_program_path();
    dos_argv[0] = program_path;
    word_count = 1;

    uint16_t psp = dos::our_segment();
    int length = dos::far_read(psp, command_tail);
    if (length > tail_room) {
        length = tail_room;
    }
    char *out = words;
    bool in_word = false;
    bool quoted = false;
    for (int i = 0; i < length; i++) {
        char c = (char)dos::far_read(psp, command_tail + 1 + i);
        if (c == '\r') {
            break;
        }
        if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word) {
                *out++ = '\0';
                in_word = false;
            }
            continue;
        }
        if (!in_word) {
            dos_argv[word_count++] = out;
            in_word = true;
        }
        if (c == '"') {
            quoted = !quoted;
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    dos_argv[word_count] = nullptr;
    return word_count;
}
