// What sound costs the built bliptune, as ratios measured in one run: at speed 1 the share of a
// core a run takes without sound (BLIPTUNE_AUDIO=none), with a capture, and live into a sound
// server of its own through PulseAudio and through PipeWire's PulseAudio server (as the
// live-sound test starts them), each with the player's own client and with SDL's
// (SDL_AUDIODRIVER=pulseaudio); the wake-ups per second of each of the player's threads and of
// the server; at BLIPTUNE_SPEED=max the CPU time with a capture against that without. Each file
// is the longest the player takes at its rate (65,535 bytes), a tone with noise, played through
// either speaker model.
//
//   sound_cost [MAX_RUNS [REAL_TIME_RUNS [RATE [PLAYER...]]]]
//
// MAX_RUNS runs of each case at max (default 5) and REAL_TIME_RUNS at speed 1 (default 3), the
// cases taken in turn and the median of each taken: on a shared machine one run's share of a
// core swings by a third from the next one's. RATE is one of the file's rates (default: 8,000,
// 11,025 and 18,900 Hz in turn). With more than one PLAYER (default: this build's), each case
// is run by each in turn, side by side, and each capture is held to the first player's bytes.
//
// A wake-up is a voluntary context switch: each costs some 60 to 110 us on a virtual machine,
// and their count carries from one machine to another better than a share of a core does.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

#include "live_sound.h"
#include "sound_support.h"
#include "support/files.h"
#include "support/wave_file.h"

namespace
{

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The medians of one case's runs.
struct Case {
    Case(std::string name_, std::vector<std::string> environment_,
         const live_sound::Server *server_)
        : name(std::move(name_)), environment(std::move(environment_)), server(server_)
    {
    }
    std::string name;
    std::vector<std::string> environment;
    const live_sound::Server *server = nullptr;
    std::vector<double> shares, server_shares, server_wakeups, ends;
    std::map<std::string, std::vector<double>> wakeups;
    std::map<std::string, std::vector<double>> thread_shares;
    bool failed = false;
};

void run_case(Case &c, const std::string &player, const std::vector<uint8_t> &wav, double sound_s)
{
    live_sound::Cost cost = live_sound::play_into(*c.server, player, wav, c.environment);
    if (!WIFEXITED(cost.status) || WEXITSTATUS(cost.status) != 0) {
        c.failed = true;
        return;
    }
    c.shares.push_back(cost.cpu_s / cost.wall_s);
    c.server_shares.push_back(cost.server_cpu_s / cost.wall_s);
    c.server_wakeups.push_back(cost.server_wakeups);
    c.ends.push_back(cost.wall_s - sound_s);
    for (const auto &[name, rate] : cost.wakeups) {
        c.wakeups[name].push_back(rate);
    }
    for (const auto &[name, share] : cost.shares) {
        c.thread_shares[name].push_back(share);
    }
}

std::string wakeups_of(const Case &c)
{
    std::string text;
    char part[96];
    for (const auto &[name, rates] : c.wakeups) {
        auto share = c.thread_shares.find(name);
        std::snprintf(part, sizeof part, "%s%s %.0f (%.2f %%)", text.empty() ? "" : ", ",
                      name.c_str(), median(rates),
                      share == c.thread_shares.end() ? 0.0 : 100 * median(share->second));
        text += part;
    }
    return text;
}

double cpu_at_max(const live_sound::Server &server, const std::string &player,
                  const std::vector<uint8_t> &wav, const std::string &speaker,
                  const std::string &capture)
{
    std::vector<std::string> environment = {"BLIPTUNE_SPEED=max", "BLIPTUNE_AUDIO=none",
                                            "BLIPTUNE_SPEAKER=" + speaker};
    if (!capture.empty()) {
        environment.push_back("BLIPTUNE_CAPTURE=" + capture);
    }
    live_sound::Cost cost = live_sound::play_into(server, player, wav, environment);
    // Said by the caller: an exit here would leave the servers running.
    if (!WIFEXITED(cost.status) || WEXITSTATUS(cost.status) != 0) {
        return -1;
    }
    return cost.cpu_s;
}

}  // namespace

int main(int argc, char *argv[])
{
    int max_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    int real_time_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::vector<int> rates = {8000, 11025, 18900};
    if (argc > 3 && std::atoi(argv[3]) > 0) {
        rates = {std::atoi(argv[3])};
    }
    std::vector<std::string> players;
    for (int i = 4; i < argc; i++) {
        players.push_back(argv[i]);
    }
    if (players.empty()) {
        players.push_back(live_sound::built_player());
    }
    // Both kinds of server at once, each as the live-sound test starts it.
    std::vector<std::unique_ptr<live_sound::Server>> servers;
    for (const char *kind : {"pulseaudio", "pipewire"}) {
        setenv("BLIPTUNE_TEST_SOUND_SERVER", kind, 1);
        servers.push_back(std::make_unique<live_sound::Server>());
        if (!servers.back()->running()) {
            std::printf("no %s server (%s): left out\n", kind, servers.back()->why().c_str());
            servers.pop_back();
        } else {
            std::printf("live into %s\n", servers.back()->name().c_str());
        }
    }
    unsetenv("BLIPTUNE_TEST_SOUND_SERVER");
    if (servers.empty()) {
        std::printf("no sound server runs: the runs at speed 1 need one\n");
        return 1;
    }
    std::printf(
        "speed 1: share of a core, medians of %d runs (x: against none); wake-ups per "
        "second of each thread (its share of a core); at max: CPU time with a capture / without\n",
        real_time_runs);
    for (int rate : rates) {
        std::vector<uint8_t> samples = sound_test::tone_with_noise(rate, (65535.0 - 44.0) / rate);
        std::vector<uint8_t> wav = test_support::make_wave(rate, samples);
        double sound_s = static_cast<double>(samples.size()) / rate;
        for (const char *speaker : {"exact", "pc"}) {
            std::string model = std::string("BLIPTUNE_SPEAKER=") + speaker;
            const live_sound::Server &quiet = *servers.front();
            std::string capture_path = quiet.dir() + "/capture.wav";
            std::vector<std::vector<Case>> by_player;
            for (size_t p = 0; p < players.size(); p++) {
                std::vector<Case> cases;
                cases.push_back(Case("none", {"BLIPTUNE_AUDIO=none", model}, &quiet));
                cases.push_back(Case(
                    "capture", {"BLIPTUNE_AUDIO=none", "BLIPTUNE_CAPTURE=" + capture_path, model},
                    &quiet));
                for (const auto &server : servers) {
                    std::string kind = server->name().substr(0, server->name().find(' '));
                    cases.push_back(Case("live " + kind, {model}, server.get()));
                    cases.push_back(Case("live " + kind + " SDL",
                                         {"SDL_AUDIODRIVER=pulseaudio", model}, server.get()));
                }
                by_player.push_back(cases);
            }
            for (int i = 0; i < real_time_runs; i++) {
                for (size_t c = 0; c < by_player.front().size(); c++) {
                    for (size_t p = 0; p < players.size(); p++) {
                        run_case(by_player[p][c], players[p], wav, sound_s);
                    }
                }
            }
            std::string first_capture;
            for (size_t p = 0; p < players.size(); p++) {
                std::vector<Case> &cases = by_player[p];
                double none = median(cases[0].shares);
                std::printf("%5d Hz %-5s %s\n", rate, speaker, players[p].c_str());
                for (const Case &c : cases) {
                    if (c.failed) {
                        std::printf("    %-22s a run failed\n", c.name.c_str());
                        continue;
                    }
                    double share = median(c.shares);
                    std::printf("    %-22s %5.2f %% (x %.2f); wake-ups/s: %s", c.name.c_str(),
                                100 * share, share / none, wakeups_of(c).c_str());
                    if (c.name.rfind("live", 0) == 0) {
                        std::printf("; server %.2f %%, %.0f wake-ups/s; ended %.0f ms after the "
                                    "sound",
                                    100 * median(c.server_shares), median(c.server_wakeups),
                                    1000 * median(c.ends));
                    }
                    std::printf("\n");
                }
                std::string capture = quiet.dir() + "/max.wav";
                std::vector<double> bare, with;
                for (int i = 0; i < max_runs; i++) {
                    bare.push_back(cpu_at_max(quiet, players[p], wav, speaker, ""));
                    with.push_back(cpu_at_max(quiet, players[p], wav, speaker, capture));
                }
                if (*std::min_element(bare.begin(), bare.end()) < 0 ||
                    *std::min_element(with.begin(), with.end()) < 0) {
                    std::printf("    max: a run failed\n");
                    continue;
                }
                std::string bytes = test_support::read_file(capture);
                const char *same = "";
                if (p == 0) {
                    first_capture = bytes;
                } else {
                    same = bytes == first_capture ? "; capture byte-identical to the first's"
                                                  : "; capture DIFFERS from the first's";
                }
                std::printf("    max: %.3f s / %.3f s CPU (x %.2f)%s\n", median(with), median(bare),
                            median(with) / median(bare), same);
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
