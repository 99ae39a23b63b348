#include "vector_table.h"

namespace emulated
{

static_assert(std::atomic<handler_pointer>::is_always_lock_free,
              "a vector is read inside the interrupt signal: it must be lock-free");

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
