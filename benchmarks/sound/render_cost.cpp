// CPU time that the render thread spends on one second of emulated sound: a PWM signal as the
// player makes it (a count of 0 to 63 per sample period) turned into 48 kHz samples, through
// either speaker model.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "sound/renderer.h"

using namespace emulated::sound;

namespace
{

void render_one_second(benchmark::State &state)
{
    const unsigned rate = static_cast<unsigned>(state.range(0));
    const unsigned period = emulated::clocks_per_second / rate;
    std::mt19937 random(1);
    std::vector<unsigned> counts(rate);
    for (unsigned &count : counts) {
        count = random() % 64;
    }
    size_t samples = 0;
    for (auto _ : state) {
        Renderer renderer(state.range(1) != 0 ? SpeakerKind::pc : SpeakerKind::exact);
        renderer.begin(0, false);
        uint64_t clock = 0;
        for (unsigned count : counts) {
            uint64_t low = count == 0 ? period : std::min<uint64_t>(count + 1, period);
            renderer.set_level(clock, false);
            if (low < period) {
                renderer.set_level(clock + low, true);
            }
            clock += period;
            renderer.render_until(clock);
            samples += renderer.take().size();
        }
        renderer.finish(clock);
        samples += renderer.take().size();
    }
    // One iteration is one second of sound: CPU seconds per iteration is the share of a core.
    state.counters["samples_per_second_of_sound"] =
        benchmark::Counter(static_cast<double>(samples) / state.iterations());
}

}  // namespace

// Arguments: the sample rate, and the speaker model (0: exact, 1: pc).
BENCHMARK(render_one_second)
    ->Args({8000, 0})
    ->Args({18900, 0})
    ->Args({18900, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
