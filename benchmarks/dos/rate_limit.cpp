// How fast a PC BLIPTUNE.EXE needs, in DOSBox: at one speed of DOSBox, with DOSBox's BIOS timer
// handler alone on vector 8 or with HEAVY.EXE's heavy chain in front of it, what its check
// finds, how long the check takes, and how each rate plays.
//
//   dosbox_rate_limit [--heavy[=N[,P[,M]]]]... [--console] [--exe=FILE] [CYCLES [RATE...]]
//
// CYCLES is DOSBox's cycles setting, "fixed 3000" by default (about a 386SX). --heavy loads
// HEAVY.EXE, with 200 passes on every interrupt or N passes on 1 interrupt in P (with M, only
// while channel 0 runs in mode M); given more than once, it loads one program for each, in that
// order. With --console the counter texts go to
// the screen, one DOS call each, instead of to a file. --exe plays with another BLIPTUNE.EXE
// (one built from an older source, say); the check's line is PROBE's, of this source.
//
// Prints the highest rate that the check serves (PROBE rate), the time the check takes (the
// wall time of a session that runs it 10 times, a program each, against one that runs a
// program that does nothing as often: DOSBox keeps to real time at a fixed speed, so this is as
// good as the host lets it be), and then one line per
// rate, all played in one session with DOSBox's audio capture (Xvfb and xdotool needed): its
// exit status, the tone's pitch against the pitch its timer divisor gives (0.0 % where no
// interrupt is lost), how long it sounded and the counter texts the loop printed.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dosbox_session.h"

namespace
{

using dosbox::tone_hz;

const double tone_seconds = 0.4;
const int check_runs = 10;
std::string exe;

void load_heavy(dosbox::Session &session, const std::vector<std::string> &heavy)
{
    for (const std::string &args : heavy) {
        session.command("HEAVY" + (args.empty() ? "" : " " + args) + " >NUL");
    }
}

double session_seconds(const dosbox::Tools &tools, const dosbox::Options &options,
                       const std::vector<std::string> &heavy, int runs,
                       std::string *first_line = nullptr)
{
    dosbox::Session session(tools);
    load_heavy(session, heavy);
    session.command("PROBE wait 1");
    // One program per check, as each play runs one, finding the timer first; against as many
    // runs of a program that does nothing.
    for (int i = 0; i < check_runs; ++i) {
        session.command(runs ? "PROBE rate >>R.TXT" : "PROBE wait 0");
    }
    auto start = std::chrono::steady_clock::now();
    session.run(options);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (first_line) {
        std::string text = dosbox::read_file(session.drive() / "R.TXT");
        *first_line = text.substr(0, text.find('\r'));
    }
    return seconds;
}

}  // namespace

int main(int argc, char *argv[])
{
    dosbox::Tools tools = dosbox::Tools::find();
    if (tools.dosbox.empty() || tools.xvfb.empty() || tools.xdotool.empty()) {
        std::fprintf(stderr, "dosbox_rate_limit: DOSBox, Xvfb and xdotool are needed\n");
        return 2;
    }
    int first = 1;
    bool console = false;
    std::vector<std::string> heavy;
    std::string chain;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        std::string option = argv[first];
        if (option.rfind("--heavy", 0) == 0) {
            std::string args = option.size() > 8 ? option.substr(8) : "";
            std::replace(args.begin(), args.end(), ',', ' ');
            heavy.push_back(args);
            chain += (chain.empty() ? "HEAVY " : ", HEAVY ") + (args.empty() ? "200" : args);
        }
        console |= option == "--console";
        if (option.rfind("--exe=", 0) == 0) {
            exe = option.substr(6);
        }
    }
    dosbox::Options options;
    options.cycles = argc > first ? argv[first] : "fixed 3000";
    options.hang_limit = std::chrono::seconds(60);
    std::vector<uint32_t> rates;
    for (int i = first + 1; i < argc; ++i) {
        rates.push_back((uint32_t)std::strtoul(argv[i], nullptr, 10));
    }
    if (rates.empty()) {
        rates = {8000, 11025, 16000, 18900, 22050, 32000, 44100, 48000};
    }

    std::string served;
    double with = session_seconds(tools, options, heavy, check_runs, &served);
    double without = session_seconds(tools, options, heavy, 0);
    std::printf("cycles=%s, %s, output to %s\ncheck: %s, %.3f s each (%d runs)\n",
                options.cycles.c_str(), chain.empty() ? "DOSBox's BIOS alone" : chain.c_str(),
                console ? "the console" : "a file", served.c_str(), (with - without) / check_runs,
                check_runs);

    dosbox::Session session(tools);
    if (!exe.empty()) {
        session.add("BLIPTUNE.EXE", test_support::read_bytes(exe));
    }
    for (size_t i = 0; i < rates.size(); ++i) {
        session.add("F" + std::to_string(i + 1) + ".WAV",
                    dosbox::make_wave(rates[i], dosbox::sine(tone_hz(rates[i]), rates[i],
                                                             (size_t)(rates[i] * tone_seconds))));
    }
    load_heavy(session, heavy);
    session.command("PROBE until GO.TXT");
    for (size_t i = 0; i < rates.size(); ++i) {
        std::string n = std::to_string(i + 1);
        session.command("BLIPTUNE F" + n + ".WAV" + (console ? "" : " >O" + n + ".TXT"));
        session.exit_status("S" + n + ".TXT");
        session.command("PROBE wait 3");
    }
    options.capture_audio = true;
    dosbox::Outcome outcome = session.run(options);
    int capture_rate = 0;
    std::vector<double> samples;
    std::vector<dosbox::Span> heard;
    if (!outcome.capture.empty()) {
        samples = dosbox::left_channel(outcome.capture, capture_rate);
        heard = dosbox::sounds(samples, capture_rate);
    }
    std::printf("%s\n%8s %6s %9s %8s %9s\n", outcome.finished ? "" : "the session hung", "rate",
                "status", "pitch", "seconds", "counters");
    size_t played = 0;
    for (size_t i = 0; i < rates.size(); ++i) {
        std::string n = std::to_string(i + 1);
        std::string status = dosbox::read_file(session.drive() / ("S" + n + ".TXT"));
        std::string out = dosbox::read_file(session.drive() / ("O" + n + ".TXT"));
        size_t counters = 0;
        for (char c : out) {
            counters += c == '\r';
        }
        counters -= counters > 0;  // the report line's CR LF
        std::string pitch = "-", seconds = "-";
        bool plays = !status.empty() && std::atoi(status.c_str()) == 0;
        if (plays && played < heard.size()) {
            dosbox::Span span = heard[played++];
            double expected = tone_hz(rates[i]) * dosbox::played_rate(rates[i]) / rates[i];
            char text[32];
            std::snprintf(
                text, sizeof text, "%+.1f %%",
                100 * (dosbox::pitch(samples, span, capture_rate, expected) / expected - 1));
            pitch = text;
            std::snprintf(text, sizeof text, "%.2f",
                          (double)(span.end - span.first) / capture_rate);
            seconds = text;
        }
        std::printf("%8lu %6s %9s %8s %9s\n", (unsigned long)rates[i],
                    status.empty() ? "-" : std::to_string(std::atoi(status.c_str())).c_str(),
                    pitch.c_str(), seconds.c_str(),
                    console || !plays ? "-" : std::to_string(counters).c_str());
    }
    return 0;
}
