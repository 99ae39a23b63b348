/*
 * Compares the first argument with two option names and, on a match, builds the whole answer as
 * one string and hands it to a function that prints it and exits. Control therefore returns to the
 * caller only when neither name matched. The help answer ends with a command for reading the
 * manual, chosen at run time from where the running executable lies.
 */
#include "host/help.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace emulated
{

namespace
{

const char help_text[] =
    "Usage: bliptune FILE.wav\n"
    "Plays FILE.wav, 8-bit unsigned mono PCM in a 44-byte header, at most 65,535 bytes and\n"
    "18,900 Hz, through the speaker of an emulated IBM PC, as a DOS program plays it on a\n"
    "real one. A file named --help or --version is played as ./--help or ./--version.\n"
    "\n"
    "Settings, from the environment:\n"
    "  BLIPTUNE_SPEED=1|N|max     real time (1, the default), N times faster, or flat out\n"
    "  BLIPTUNE_AUDIO=auto|none   the sound card at speed 1 (auto, the default), or none\n"
    "  BLIPTUNE_CAPTURE=FILE.wav  the sound into a 16-bit 48 kHz WAV file as well\n"
    "  BLIPTUNE_SPEAKER=exact|pc  the speaker's input as it is (exact), or a PC's small speaker\n"
    "  BLIPTUNE_TRACE=FILE        every port access and interrupt of the machine, a line each\n"
    "\n";

// The manual page beside the program, as a build tree has it; else the installed one.
std::string where_the_manual_is()
{
    char self[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length; -1
    // on failure leads to the installed page.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string page = std::string(self, static_cast<size_t>(length));
        // "/opt/b/bliptune" becomes "/opt/b/bliptune.1"; without a slash, npos + 1 wraps to 0 and
        // the prefix is empty.
        page = page.substr(0, page.rfind('/') + 1) + "bliptune.1";
        if (access(page.c_str(), R_OK) == 0) {
            return "man -l " + page;
        }
    }
    return "man bliptune";
}

[[noreturn]] void answer(const std::string &text)
{
    fputs(text.c_str(), stdout);
    // The flush brings out errors that buffering hid, such as a full disk; ferror also catches one
    // from fputs itself.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "bliptune: the answer cannot be written to standard output: %s\n",
                strerror(errno));
        exit(2);
    }
    exit(0);
}

}  // namespace

void answer_help_or_version(int argc, char *argv[])
{
    if (argc < 2) {
        return;
    }
    if (strcmp(argv[1], "--help") == 0) {
        answer(std::string(help_text) + "The manual: " + where_the_manual_is() + "\n");
    }
    if (strcmp(argv[1], "--version") == 0) {
        // The version macro must expand to a string literal, since it is joined to its neighbours
        // at compile time.
        answer("bliptune " BLIPTUNE_VERSION "\n"
               "Copyright (c) 2026 the bliptune developers\n"
               "Free software under the MIT licence: you may use, copy, change and share it;\n"
               "it comes with no warranty.\n");
    }
}

}  // namespace emulated
