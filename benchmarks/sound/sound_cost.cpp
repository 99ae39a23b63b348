// What sound costs the built bliptune, as ratios measured in one run: at speed 1 the share of a
// core a run takes without sound (BLIPTUNE_AUDIO=none), with a capture, and with live sound into
// a sound server of its own (as the live-sound test starts one); at BLIPTUNE_SPEED=max the
// CPU time with a capture against that without. Each file is the longest the player takes at its
// rate (65,535 bytes), a tone with noise, played through either speaker model.
//
//   sound_cost [MAX_RUNS [REAL_TIME_RUNS]]
//
// MAX_RUNS runs of each case at max (default 5) and REAL_TIME_RUNS at speed 1 (default 3), the
// cases taken in turn and the median of each taken: on a shared machine one run's share of a
// core swings by a third from the next one's.
//
// The live figures also say how long the process went on after the sound's own length: the
// device's latency and the wait for the last sound to play out. Beside them, with the exact
// model: SDL alone (sound_sdl_alone), playing silence into the same server as the sound card
// would, as a share of a core and as a part of the share without sound; the live ratio cannot
// come below one plus that part.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "live_sound.h"
#include "sound_support.h"
#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"

namespace
{

struct Cost {
    double wall_s = 0;
    double cpu_s = 0;
    double share() const { return cpu_s / wall_s; }
};

double seconds(std::chrono::nanoseconds t)
{
    return std::chrono::duration<double>(t).count();
}

Cost play(const std::string &wav, const std::string &speed, const std::string &speaker,
          const std::string &capture)
{
    std::vector<std::pair<std::string, std::string>> environment = {
        {"BLIPTUNE_SPEED", speed}, {"BLIPTUNE_AUDIO", "none"}, {"BLIPTUNE_SPEAKER", speaker}};
    if (!capture.empty()) {
        environment.push_back({"BLIPTUNE_CAPTURE", capture});
    }
    test_support::Outcome run =
        test_support::run_bliptune({wav}, sound_test::sound_run(environment));
    if (!run.exited || run.status != 0) {
        std::fprintf(stderr, "sound_cost: a run failed: %s\n", run.describe().c_str());
        std::exit(1);
    }
    return {seconds(run.wall), seconds(run.cpu)};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char *argv[])
{
    int max_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int real_time_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    test_support::TempDir dir;
    live_sound::Server server;
    if (!server.running()) {
        std::printf("no sound server (%s): live sound left out\n", server.why().c_str());
    } else {
        std::printf("live into %s\n", server.name().c_str());
    }
    std::string player = live_sound::built_player();
    std::printf("speed 1: share of a core without sound / with a capture / live; at max: CPU time "
                "with a capture / without\n");
    for (int rate : {8000, 11025, 18900}) {
        std::vector<uint8_t> samples = sound_test::tone_with_noise(rate, (65535.0 - 44.0) / rate);
        std::string wav = dir.file("in.wav");
        std::string capture = dir.file("capture.wav");
        test_support::write_wave(wav, rate, samples);
        double sound_s = static_cast<double>(samples.size()) / rate;
        for (const char *speaker : {"exact", "pc"}) {
            std::vector<double> none_shares, capture_shares, live_shares, live_ends, sdl_shares;
            bool with_sdl_alone = std::string(speaker) == "exact";
            bool live_failed = false;
            for (int i = 0; i < real_time_runs; i++) {
                none_shares.push_back(play(wav, "1", speaker, "").share());
                capture_shares.push_back(play(wav, "1", speaker, capture).share());
                if (!server.running()) {
                    continue;
                }
                live_sound::Cost live = live_sound::play_into(
                    server, player, test_support::make_wave(rate, samples),
                    {"SDL_AUDIODRIVER=pulseaudio", std::string("BLIPTUNE_SPEAKER=") + speaker});
                if (!WIFEXITED(live.status) || WEXITSTATUS(live.status) != 0) {
                    live_failed = true;
                } else {
                    live_shares.push_back(live.cpu_s / live.wall_s);
                    live_ends.push_back(live.wall_s - sound_s);
                }
                if (with_sdl_alone) {
                    live_sound::Cost alone = live_sound::play_into(
                        server, SDL_ALONE, test_support::make_wave(rate, samples),
                        {"SDL_AUDIODRIVER=pulseaudio"});
                    if (WIFEXITED(alone.status) && WEXITSTATUS(alone.status) == 0) {
                        sdl_shares.push_back(alone.cpu_s / alone.wall_s);
                    }
                }
            }
            double none = median(none_shares);
            double captured = median(capture_shares);
            std::printf("%5d Hz %-5s speed 1: none %5.2f %%, capture %5.2f %% (x %.2f)", rate,
                        speaker, 100 * none, 100 * captured, captured / none);
            if (live_failed) {
                std::printf(", live: a run failed");
            } else if (!live_shares.empty()) {
                double live = median(live_shares);
                std::printf(", live %5.2f %% (x %.2f, ended %.0f ms after the sound's length)",
                            100 * live, live / none, 1000 * median(live_ends));
            }
            if (!sdl_shares.empty()) {
                double alone = median(sdl_shares);
                std::printf(", SDL alone %5.2f %% (%.2f of none)", 100 * alone, alone / none);
            }
            std::vector<double> bare, with;
            for (int i = 0; i < max_runs; i++) {
                bare.push_back(play(wav, "max", speaker, "").cpu_s);
                with.push_back(play(wav, "max", speaker, capture).cpu_s);
            }
            std::printf("; max: %.3f s / %.3f s CPU (x %.2f)\n", median(with), median(bare),
                        median(with) / median(bare));
            std::fflush(stdout);
        }
    }
    return 0;
}
