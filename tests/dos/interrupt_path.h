// The instructions that BLIPTUNE.EXE runs per timer interrupt before the previous handler
// runs, counted in the linked program (BLIPTUNE.EXE's ELF) with objdump: from vector 8's
// entry through the player's handler body and back to the entry's jump to the previous
// handler, that jump included.
#pragma once

#include <string>

namespace dosbox
{

struct InterruptPath {
    int entry = 0;  // the entry's instructions, the call and the final jump included
    int body = 0;   // the handler body's, its return included
    int total() const { return entry + body; }
    std::string error;  // why it could not be counted, "" if it could
};

// `playing`: the body's one conditional branch falls through (a byte left to play), else it
// is taken (the position at the end). `body` names another body that the entry may run: the
// rate check's counting body, dos_probe_body, whose branch falls through while the passes run.
InterruptPath interrupt_path(const std::string &elf, bool playing,
                             const std::string &body = "_Z11new_pit_isrz");

// The instructions of one pass of the loop that starts at `label` in the linked program, from
// the label through its last jump back to it before the next label; -1 if there is no such
// loop.
int loop_instructions(const std::string &elf, const std::string &label);

}  // namespace dosbox
