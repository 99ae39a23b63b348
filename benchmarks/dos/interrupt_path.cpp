// Instructions per timer interrupt of BLIPTUNE.EXE before the previous handler runs, counted
// in the linked program: while it plays and once the position is at the end.
//
//   dos_interrupt_path [ELF]     (default: the build's dos/bliptune_dos.elf)

#include <cstdio>

#include "interrupt_path.h"

int main(int argc, char *argv[])
{
    const char *elf = argc > 1 ? argv[1] : BLIPTUNE_DOS_ELF;
    for (bool playing : {true, false}) {
        dosbox::InterruptPath path = dosbox::interrupt_path(elf, playing);
        if (!path.error.empty()) {
            std::fprintf(stderr, "dos_interrupt_path: %s\n", path.error.c_str());
            return 1;
        }
        std::printf("%-9s %2d instructions (entry %d, handler body %d)\n",
                    playing ? "playing" : "finished", path.total(), path.entry, path.body);
    }
    return 0;
}
