// Emulated time: the PIT's input clocks since the machine was switched on, 1,193,180 a second on
// every IBM PC compatible. The machine's devices, the trace and the sound all count in it.
#pragma once

#include <cstdint>

namespace emulated
{

using clock_t64 = uint64_t;
inline constexpr clock_t64 never = UINT64_MAX;
inline constexpr uint32_t clocks_per_second = 1193180;

}  // namespace emulated
