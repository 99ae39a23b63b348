/*
 * Maps vector numbers to handlers and handlers to report names. The constructor fills both. A
 * later set changes the vector alone, so a new handler reads as "unknown" until name_handler adds
 * it.
 */
#include "machine/vector_table.h"

#include "machine/bios_timer.h"

namespace emulated
{

static_assert(
    std::atomic<handler_pointer>::is_always_lock_free,
    "a vector is read inside an interrupt, which may come as a signal: it must be lock-free");

namespace
{

// What the BIOS points unused vectors at: an IRET and nothing else.
void return_from_interrupt(...) {}

}  // namespace

VectorTable::VectorTable()
{
    for (auto &vector : vectors_) {
        vector.store(return_from_interrupt);
    }
    vectors_[8].store(bios_timer_isr);
    name_handler(bios_timer_isr, "bios");
    name_handler(return_from_interrupt, "iret");
}

void VectorTable::name_handler(handler_pointer handler, const char *name)
{
    unsigned named = named_.load();
    for (unsigned i = 0; i < named; i++) {
        if (names_[i].handler == handler) {
            return;
        }
    }
    // With all eight slots taken a further name is dropped, and its handler stays "unknown".
    if (named < sizeof names_ / sizeof names_[0]) {
        names_[named] = {handler, name};
        // The count grows only after the entry is filled, so a name_of that interrupts between the
        // two steps does not reach a half-written entry.
        named_.store(named + 1);
    }
}

const char *VectorTable::name_of(handler_pointer handler) const
{
    unsigned named = named_.load();
    for (unsigned i = 0; i < named; i++) {
        if (names_[i].handler == handler) {
            return names_[i].name;
        }
    }
    return "unknown";
}

handler_pointer VectorTable::get(uint8_t vector) const
{
    return vectors_[vector].load();
}

void VectorTable::set(uint8_t vector, handler_pointer handler)
{
    vectors_[vector].store(handler);
}

}  // namespace emulated
