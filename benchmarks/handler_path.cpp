// CPU time of one timer interrupt on the emulated PC, the way the player's interrupts run: the
// machine passes an edge of counter 0, the 8259A delivers IRQ0, a handler like the player's
// writes a count to port 0x42 and chains to the BIOS, which counts a tick and sends the EOI;
// every port access goes through the bus, the trace and the speaker's hooks.
//
// The interrupts are driven here from main instead of the host timer's signal, so the time is
// that of the handler path alone, without the signal's delivery.
//
// The machine reads its settings from the environment when it starts, as in the player. Unless
// they are given, the trace goes to a file in the temporary directory and no sound card is
// opened; BLIPTUNE_CAPTURE=PATH adds the speaker's rendering to what the hooks feed.

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>

#include "host/pc.h"
#include "host/start.h"
#include "machine/machine.h"

namespace
{

void start_with_default_settings()
{
    static std::string trace_path;
    const char *temp = std::getenv("TMPDIR");
    trace_path = std::string(temp != nullptr ? temp : "/tmp") + "/bliptune-handler-path.trace";
    setenv("BLIPTUNE_TRACE", trace_path.c_str(), 0);
    setenv("BLIPTUNE_AUDIO", "none", 0);
    emulated::start_machine(nullptr);
}

constexpr uint32_t size = 65535;
uint8_t samples[size];
uint32_t position = 44;
isr_pointer bios_handler;

// The player's handler, looping over the buffer so that every interrupt plays a byte.
void playing_isr(...)
{
    if (position >= size) {
        position = 44;
    }
    outportb(0x42, samples[position++]);
    call_isr(bios_handler);
}

// The player's set-up at 8,000 Hz, made with the bus directly: main's port calls would start the
// host timer, whose interrupts this benchmark replaces.
void set_up()
{
    start_with_default_settings();
    for (uint32_t i = 0; i < size; ++i) {
        samples[i] = static_cast<uint8_t>((i * 37) / 4 % 64);
    }
    emulated::bus_out(0x43, 0x36);
    emulated::bus_out(0x40, 0x95);  // 1,193,180 / 8,000 = 149
    emulated::bus_out(0x40, 0x00);
    emulated::bus_out(0x43, 0x90);
    emulated::bus_out(0x61, emulated::bus_in(0x61) | 0x03);
    bios_handler = emulated::machine.vectors.get(8);
    emulated::machine.vectors.set(8, playing_isr);
}

void BM_InterruptWithTrace(benchmark::State &state)
{
    static bool ready = false;
    if (!ready) {
        set_up();
        ready = true;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(emulated::run_interrupts(emulated::never, 1));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InterruptWithTrace)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
