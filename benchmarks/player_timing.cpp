// How fast the built bliptune plays the largest file it takes, 65,535 bytes at 8,000 Hz:
//   at BLIPTUNE_SPEED=max, the wall time and how many times faster than real time it is;
//   at BLIPTUNE_SPEED=1, how far the wall time is from the sound's own length.
// The sound lasts 65,491 samples x 149 clocks / 1,193,180 Hz = 8.178 s (the divisor 149 makes
// 8,007.9 interrupts a second).
//
// Usage: player_timing [max-runs [real-time-runs]]   (default 5 and 1)
// Every run goes with a trace to a temporary file, as the tests run it, and no sound card.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"

namespace
{

constexpr double sound_seconds = 65491.0 * 149 / test_support::pit_input_hz;

double seconds(std::chrono::nanoseconds t)
{
    return std::chrono::duration<double>(t).count();
}

std::vector<test_support::Outcome> play(const test_support::TempDir &dir, const char *speed,
                                        int runs)
{
    std::vector<test_support::Outcome> outcomes;
    for (int i = 0; i < runs; ++i) {
        test_support::Settings settings;
        settings.environment = {{"BLIPTUNE_SPEED", speed},
                                {"BLIPTUNE_AUDIO", "none"},
                                {"BLIPTUNE_TRACE", dir.file("trace")}};
        test_support::Outcome run = test_support::run_bliptune({dir.file("long.wav")}, settings);
        if (!run.exited || run.status != 0) {
            std::fprintf(stderr, "player_timing: a run failed: %s\n", run.describe().c_str());
            std::exit(1);
        }
        outcomes.push_back(run);
    }
    std::sort(outcomes.begin(), outcomes.end(),
              [](const auto &a, const auto &b) { return a.wall < b.wall; });
    return outcomes;
}

}  // namespace

int main(int argc, char *argv[])
{
    int max_runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int real_runs = argc > 2 ? std::atoi(argv[2]) : 1;
    test_support::TempDir dir;
    std::vector<uint8_t> samples(65535 - 44);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<uint8_t>(128 + (i % 16 < 8 ? 60 : -60));  // 500 Hz square
    }
    test_support::write_file(dir.file("long.wav"), test_support::make_wave(8000, samples));
    std::printf("sound length: %.4f s (65,491 samples x 149 / 1,193,180)\n", sound_seconds);

    if (max_runs > 0) {
        std::vector<test_support::Outcome> runs = play(dir, "max", max_runs);
        const test_support::Outcome &median = runs[runs.size() / 2];
        std::printf("BLIPTUNE_SPEED=max, %d runs: wall min %.3f s, median %.3f s, max %.3f s; "
                    "median %.1f x real time; CPU (user+sys) %.3f s\n",
                    max_runs, seconds(runs.front().wall), seconds(median.wall),
                    seconds(runs.back().wall), sound_seconds / seconds(median.wall),
                    seconds(median.cpu));
    }
    if (real_runs > 0) {
        for (const test_support::Outcome &run : play(dir, "1", real_runs)) {
            double wall = seconds(run.wall);
            std::printf("BLIPTUNE_SPEED=1: wall %.4f s, %+.3f %% from the sound's length; "
                        "CPU (user+sys) %.3f s\n",
                        wall, (wall / sound_seconds - 1) * 100, seconds(run.cpu));
        }
    }
    return 0;
}
