// The highest sample rate that BLIPTUNE.EXE plays to the end in DOSBox at a given speed: past
// it the timer interrupts leave the counter loop no time, and the restore is never reached.
//
//   dosbox_rate_limit [--console] [CYCLES [RATE...]]
//
// CYCLES is DOSBox's cycles setting, "fixed 3000" by default (about a 386SX). The counter
// texts go to a file, in 512-byte blocks, or with --console to the screen, one DOS call each.
//
// Each rate plays half a second of sound in a session of its own; a run that has not ended
// 20 s later counts as stalled. Prints one line per rate: whether it ended, with which status,
// how many counter texts the loop printed and how long the session took.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dosbox_session.h"

int main(int argc, char *argv[])
{
    dosbox::Tools tools = dosbox::Tools::find();
    if (tools.dosbox.empty()) {
        std::fprintf(stderr, "dosbox_rate_limit: DOSBox is not installed\n");
        return 2;
    }
    int first = 1;
    bool console = argc > 1 && std::string(argv[1]) == "--console";
    first += console;
    dosbox::Options options;
    options.cycles = argc > first ? argv[first] : "fixed 3000";
    options.hang_limit = std::chrono::seconds(20);
    std::vector<unsigned long> rates;
    for (int i = first + 1; i < argc; ++i) {
        rates.push_back(std::strtoul(argv[i], nullptr, 10));
    }
    if (rates.empty()) {
        rates = {8000,  11025, 16000, 18900, 22050, 24000, 26000,
                 28000, 30000, 32000, 36000, 40000, 44100, 48000};
    }
    std::printf("cycles=%s, output to %s\n%8s %-9s %6s %9s %8s\n", options.cycles.c_str(),
                console ? "the console" : "a file", "rate", "result", "status", "counters",
                "seconds");
    for (unsigned long rate : rates) {
        dosbox::Session session(tools);
        size_t samples = std::min<size_t>(rate / 2, 65535 - 44);
        session.add("F.WAV",
                    dosbox::make_wave((uint32_t)rate, dosbox::sine(440, (uint32_t)rate, samples)));
        session.command(console ? "BLIPTUNE F.WAV" : "BLIPTUNE F.WAV >O.TXT");
        session.exit_status("S.TXT");
        auto start = std::chrono::steady_clock::now();
        dosbox::Outcome outcome = session.run(options);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::string out = dosbox::read_file(session.drive() / "O.TXT");
        std::string status = dosbox::read_file(session.drive() / "S.TXT");
        size_t counters = 0;
        for (char c : out) {
            counters += c == '\r';
        }
        counters -= counters > 0;  // the report line's CR LF
        std::printf("%8lu %-9s %6s %9zu %8.1f\n", rate, outcome.finished ? "ended" : "stalled",
                    status.empty() ? "-" : std::to_string(std::atoi(status.c_str())).c_str(),
                    console ? 0 : counters, seconds);
        std::fflush(stdout);
    }
    return 0;
}
