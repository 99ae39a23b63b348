// How much of one core the built bliptune takes while it plays in real time, and how fast it
// plays at BLIPTUNE_SPEED=max.
//
// At BLIPTUNE_SPEED=1 the player's main loop waits on the handler; the whole process (main,
// the interrupt signals, the speaker's render thread) should stay near idle. Each case plays
// one file with standard output on a terminal (a pty) or on a file, without and with a
// capture, and no sound card; the share is the process's user and system time over its wall
// time. The files: examples/example.wav and a 65,535-byte file at 8,000 Hz (8.18 s).
//
// Usage: cpu_share [RUNS [MAX_RUNS]]   (default 1 run per real-time case, 3 at max)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"

namespace
{

using test_support::Outcome;
using test_support::Settings;
using test_support::Stdout;

double seconds(std::chrono::nanoseconds t)
{
    return std::chrono::duration<double>(t).count();
}

Outcome play(const std::string &wave, const std::string &speed, Stdout to,
             const test_support::TempDir &dir, bool capture)
{
    Settings settings;
    settings.environment = {{"BLIPTUNE_SPEED", speed}, {"BLIPTUNE_AUDIO", "none"}};
    if (capture) {
        settings.environment.push_back({"BLIPTUNE_CAPTURE", dir.file("capture.wav")});
    }
    settings.stdout_to = to;
    settings.stdout_file = dir.file("stdout");
    Outcome run = test_support::run_bliptune({wave}, settings);
    if (!run.exited || run.status != 0) {
        std::fprintf(stderr, "cpu_share: a run failed: %s\n", run.describe().c_str());
        std::exit(1);
    }
    return run;
}

}  // namespace

int main(int argc, char *argv[])
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    int max_runs = argc > 2 ? std::atoi(argv[2]) : 3;
    test_support::TempDir dir;

    std::vector<uint8_t> samples(65535 - 44);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<uint8_t>(128 + (i % 16 < 8 ? 60 : -60));  // 500 Hz square
    }
    std::string long_wave = dir.file("long.wav");
    test_support::write_file(long_wave, test_support::make_wave(8000, samples));
    std::vector<std::pair<std::string, std::string>> files = {{"65,535 bytes", long_wave}};
    std::string example = BLIPTUNE_EXAMPLE;
    if (std::filesystem::exists(example)) {
        files.insert(files.begin(), {"example.wav", example});
    } else {
        std::printf("%s is missing (examples/make-example makes it): skipped\n", example.c_str());
    }

    for (int i = 0; i < runs; ++i) {
        for (const auto &[name, path] : files) {
            for (bool capture : {false, true}) {
                for (Stdout to : {Stdout::terminal, Stdout::file}) {
                    Outcome run = play(path, "1", to, dir, capture);
                    std::printf("BLIPTUNE_SPEED=1 %-12s stdout %-8s %-10s wall %7.3f s, "
                                "CPU %6.3f s = %5.2f %% of a core\n",
                                name.c_str(), to == Stdout::terminal ? "pty" : "file",
                                capture ? "capture" : "no capture", seconds(run.wall),
                                seconds(run.cpu), 100 * seconds(run.cpu) / seconds(run.wall));
                    std::fflush(stdout);
                }
            }
        }
    }

    if (max_runs > 0) {
        constexpr double sound_seconds = 65491.0 * 149 / test_support::pit_input_hz;
        std::vector<double> walls;
        for (int i = 0; i < max_runs; ++i) {
            walls.push_back(seconds(play(long_wave, "max", Stdout::file, dir, false).wall));
        }
        std::sort(walls.begin(), walls.end());
        double median = walls[walls.size() / 2];
        std::printf("BLIPTUNE_SPEED=max 65,535 bytes, %d runs: median wall %.3f s = %.1f x "
                    "real time (min %.3f s, max %.3f s)\n",
                    max_runs, median, sound_seconds / median, walls.front(), walls.back());
    }
    return 0;
}
