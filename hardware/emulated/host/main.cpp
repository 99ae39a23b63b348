// The emulated PC's entry: it answers --help and --version, holds the standard descriptors,
// starts the machine, runs the player's main on it and ends the machine with the player's
// status.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "host/console.h"
#include "host/help.h"
#include "host/process_end.h"
#include "host/start.h"

// PROGRAM/bliptune.cpp's main, under the name the build gives it on this machine.
int player_main(int argc, char *argv[]);

namespace
{

// A descriptor of 0 to 2 that the parent left closed would be taken by the next file opened,
// and the player's prints (or the machine's messages) would land in the trace or the capture:
// hold each with /dev/null, as daemons do.
void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            // Nothing below fd was free, so the open took fd unless it failed outright.
            dprintf(STDERR_FILENO, "bliptune: /dev/null cannot be opened to hold descriptor %d\n",
                    fd);
            _exit(2);
        }
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    emulated::answer_help_or_version(argc, argv);
    hold_standard_descriptors();
    emulated::start_machine(argc >= 2 ? argv[1] : nullptr);
    int status = emulated::console_end(player_main(argc, argv) & 0xff);
    exit(emulated::end_machine(false, status));
}
