// The real-mode interrupt vector table, 256 vectors, as the BIOS leaves it: its timer handler on
// vector 8 (machine/bios_timer.h), every other vector on a handler that only returns.
#pragma once

#include <atomic>
#include <cstdint>

namespace emulated
{

using handler_pointer = void (*)(...);

class VectorTable
{
  public:
    VectorTable();  // vector 8 holds bios_timer_isr, every other vector a handler that only returns
    handler_pointer get(uint8_t vector) const;
    void set(uint8_t vector, handler_pointer handler);  // replaced whole, never half

    // The names the machine's reports give handlers (the trace shows them): the BIOS's own are
    // known from the start; a program's handler is named when it is first installed. A handler
    // keeps its first name; a name must outlive the table (a string literal). Unnamed handlers
    // are "unknown".
    void name_handler(handler_pointer handler, const char *name);
    const char *name_of(handler_pointer handler) const;

  private:
    struct Name {
        handler_pointer handler;
        const char *name;
    };
    std::atomic<handler_pointer> vectors_[256];
    Name names_[8] = {};  // named from main only, read from anywhere: filled once, in order
    std::atomic<unsigned> named_{0};
};

}  // namespace emulated
