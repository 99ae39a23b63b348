// Live sound through the null sink of a sound server of our own, as the live-sound test plays
// it, over many runs:
// dropouts and drift over the longest file (65,535 bytes at 8 kHz), idle and with every core
// busy, start latency and silence after a break 3 s in; and how far behind the machine the
// sound is after the process was stopped for a second.
//
//   sound_live_figures [RUNS [PLAYER]]
//
// RUNS defaults to 7; PLAYER to the bliptune of this build (give another build's to compare).
// Through PulseAudio, then through PipeWire, each as the live-sound test starts it, where
// BLIPTUNE_TEST_SOUND_SERVER names neither.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "live_sound.h"
#include "sound_support.h"
#include "support/wave_file.h"

namespace
{
void figures(const live_sound::Server &server, int runs, const std::string &player);

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    std::string player = argc > 2 ? argv[2] : live_sound::built_player();
    // Each kind of server in turn, unless BLIPTUNE_TEST_SOUND_SERVER names one.
    const char *forced = getenv("BLIPTUNE_TEST_SOUND_SERVER");
    std::vector<std::string> kinds = {"pulseaudio", "pipewire"};
    if (forced != nullptr && *forced != '\0') {
        kinds = {forced};
    }
    int served = 0;
    for (const std::string &kind : kinds) {
        setenv("BLIPTUNE_TEST_SOUND_SERVER", kind.c_str(), 1);
        live_sound::Server server;
        if (!server.running()) {
            std::printf("no %s server: %s\n", kind.c_str(), server.why().c_str());
            continue;
        }
        served++;
        figures(server, runs, player);
    }
    return served > 0 ? 0 : 1;
}

namespace
{

void figures(const live_sound::Server &server, int runs, const std::string &player)
{
    std::vector<uint8_t> wav = live_sound::longest_file();
    std::printf("sound server %s; player %s, %d runs of each\n", server.name().c_str(),
                player.c_str(), runs);
    for (bool loaded : {false, true}) {
        const char *how = loaded ? "loaded" : "idle";
        int with_dropouts = 0, dropouts = 0;
        double gap_ms = 0, worst_drift = 0;
        for (int i = 0; i < runs; i++) {
            live_sound::Run run = live_sound::run(server, {player, wav, loaded, 0});
            std::printf("%s, whole file: %s\n", how,
                        run.problem.empty() ? live_sound::describe(run).c_str()
                                            : run.problem.c_str());
            std::fflush(stdout);
            if (!run.problem.empty()) {
                continue;
            }
            for (const auto &d : run.match.dropouts) {
                std::printf("  dropout at %.0f ms: %.1f ms\n", d.at_ms, d.length_ms);
            }
            with_dropouts += run.match.dropouts.empty() ? 0 : 1;
            dropouts += static_cast<int>(run.match.dropouts.size());
            for (const auto &d : run.match.dropouts) {
                gap_ms += d.length_ms;
            }
            if (std::fabs(run.match.widest_drift_ms) > std::fabs(worst_drift)) {
                worst_drift = run.match.widest_drift_ms;
            }
        }
        std::vector<double> latency, silence;
        for (int i = 0; i < runs; i++) {
            live_sound::Run run = live_sound::run(server, {player, wav, loaded, 3000});
            std::printf("%s, break: %s\n", how,
                        run.problem.empty() ? live_sound::describe(run).c_str()
                                            : run.problem.c_str());
            std::fflush(stdout);
            if (run.problem.empty()) {
                latency.push_back(run.start_latency_ms);
                silence.push_back(run.silence_after_ms);
            }
        }
        auto range = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            char text[96];
            if (v.empty()) {
                return std::string("-");
            }
            std::snprintf(text, sizeof text, "%.0f to %.0f ms (median %.0f)", v.front(), v.back(),
                          v[v.size() / 2]);
            return std::string(text);
        };
        std::printf(
            "== %s, %s: %d of %d runs with dropouts (%d in all, %.0f ms), widest drift %+.1f ms; "
            "start latency %s; silent after a break %s\n",
            server.name().c_str(), how, with_dropouts, runs, dropouts, gap_ms, worst_drift,
            range(latency).c_str(), range(silence).c_str());
        std::fflush(stdout);
    }
    // Stopped for a second 1.5 s in (as by Ctrl-Z and fg), a break 4 s in: how far behind the
    // machine the sound is at the break, against how far it was at the start.
    for (int i = 0; i < runs; i++) {
        live_sound::Run run = live_sound::run(server, {player, wav, false, 4000, 1500, 1000});
        std::printf("idle, stopped 1 s, break: %s\n",
                    run.problem.empty() ? live_sound::describe(run).c_str() : run.problem.c_str());
        std::fflush(stdout);
    }
}

}  // namespace
