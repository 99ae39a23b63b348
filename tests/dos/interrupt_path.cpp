/*
 * Counts instructions by reading objdump's listing of a linked program as text; nothing of that
 * program is run. One count follows a path: it indexes the listing by address, then steps from the
 * entry symbol through one body and back until a far jump, choosing each conditional branch by the
 * caller's flag. The other count is purely textual, from a label to the last jump back to it. Both
 * start from the same listing, and neither keeps state between calls.
 */
#include "interrupt_path.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

namespace dosbox
{
namespace
{

struct Instruction {
    std::string mnemonic, operands;
    unsigned long next = 0;  // the address after it
};

const char *const entry_symbol = "dos_interrupt_entry";

// The linked program's code as objdump shows it, line by line; false where objdump cannot run.
bool disassembly(const std::string &elf, std::vector<std::string> &lines)
{
    // The code is 16-bit, so it must be decoded as i8086. With "suffix" the mnemonics carry their
    // operand size (retw, ljmpw), which is why the walk compares prefixes rather than whole names.
    std::string command = "objdump -d -M i8086,suffix --no-show-raw-insn " + elf + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    pclose(pipe);
    return true;
}

}  // namespace

InterruptPath interrupt_path(const std::string &elf, bool playing, const std::string &body_symbol)
{
    InterruptPath path;
    std::vector<std::string> lines;
    if (!disassembly(elf, lines)) {
        path.error = "cannot run objdump";
        return path;
    }
    std::map<unsigned long, Instruction> code;
    std::map<std::string, unsigned long> symbols;
    std::regex symbol_line("^([0-9a-f]+) <([^>]+)>:");
    std::regex instruction_line("^ +([0-9a-f]+):\t(\\S+) *(.*)$");
    unsigned long last = 0;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, symbol_line)) {
            symbols[m[2]] = std::stoul(m[1], nullptr, 16);
        } else if (std::regex_match(line, m, instruction_line)) {
            unsigned long at = std::stoul(m[1], nullptr, 16);
            // An instruction's length is not in the listing, so its successor is known only once
            // the next line is parsed. The last instruction keeps 0.
            if (code.count(last)) {
                code[last].next = at;
            }
            code[at] = {m[2], m[3], 0};
            last = at;
        }
    }
    if (!symbols.count(entry_symbol) || !symbols.count(body_symbol)) {
        path.error = elf + " has no " + entry_symbol + " or no " + body_symbol;
        return path;
    }

    // Runs from the entry: the entry's one call goes to the body, whose return comes back.
    unsigned long at = symbols[entry_symbol], back = 0;
    bool in_body = false;
    // The bound ends a walk that is caught in a loop, since a branch goes the same way each time
    // it is met.
    for (int steps = 0; steps < 1000; ++steps) {
        auto found = code.find(at);
        if (found == code.end()) {
            path.error = "no instruction at " + std::to_string(at);
            return path;
        }
        const Instruction &i = found->second;
        (in_body ? path.body : path.entry)++;
        // Tested after the count, so the far jump itself is included.
        if (i.mnemonic.rfind("ljmp", 0) == 0) {
            return path;
        }
        if (i.mnemonic.rfind("call", 0) == 0) {
            // There is a single return address, not a stack: a call inside the body would
            // overwrite it. The call's operand is ignored, and the walk goes to the body that the
            // caller named.
            back = i.next;
            at = symbols[body_symbol];
            in_body = true;
        } else if (i.mnemonic.rfind("ret", 0) == 0) {
            at = back;
            in_body = false;
        } else if (i.mnemonic[0] == 'j') {
            // The operand reads like "1a3 <name+0x5>"; stoul stops at the space and gives 0x1a3.
            unsigned long target = std::stoul(i.operands, nullptr, 16);
            at = i.mnemonic.rfind("jmp", 0) == 0 || !playing ? target : i.next;
        } else {
            at = i.next;
        }
    }
    path.error = "the path does not end";
    return path;
}

int loop_instructions(const std::string &elf, const std::string &label)
{
    std::vector<std::string> lines;
    if (!disassembly(elf, lines)) {
        return -1;
    }
    std::regex symbol("^[0-9a-f]+ <([^>]+)>:");
    std::regex back("^ +[0-9a-f]+:\t\\S+ +[0-9a-f]+ <" + label + ">$");
    std::regex instruction("^ +[0-9a-f]+:\t");
    int count = 0, through_last_jump = -1;
    bool inside = false;
    for (const std::string &line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, symbol)) {
            if (inside) {
                break;  // the next label: the loop is over
            }
            inside = m[1] == label;
        } else if (inside && std::regex_search(line, instruction)) {
            ++count;
            // A later jump back replaces an earlier one: with jumps to the label as the 3rd and
            // 7th of 9 instructions, the result is 7.
            if (std::regex_match(line, back)) {
                through_last_jump = count;
            }
        }
    }
    return through_last_jump;
}

}  // namespace dosbox
