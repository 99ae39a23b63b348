// What BLIPTUNE.EXE leaves of a timer that another program set, in DOSBox: for each case, the
// state before and after a play and a refusal, and how far the BIOS time of day has moved from
// the CMOS clock.
//
//   dosbox_timer_as_found [--exe=FILE] [CASE...]
//
// --exe runs another BLIPTUNE.EXE in its place (one built from an older source, say). The cases
// (all by default):
//   tempo4       TEMPO 4 resident (channel 0 at 16,384), at 1000 cycles: channel 0's count,
//                the BIOS ticks in 3 s of the CMOS clock, and the time of day against the CMOS
//                clock, before, after playing 0.5 s at 8,000 Hz and after refusing 48,000 Hz
//   mode2, gate  channel 0 in mode 2, port 61h's gate set, before: PROBE's lines the same way
//   plays        twenty plays in a row at 3000 cycles of 682, 800 and 8,000 samples at
//                8,000 Hz: the time of day against the CMOS clock after them
//   sets_again   TEMPO 1 150 and TEMPO 1 1000 resident (channel 0 set again every 150 or 1,000
//                interrupts), at 3000 cycles: what the player says, its ERRORLEVEL, the counter
//                texts, the seconds it took and the time of day against the CMOS clock
//
// The time of day against the CMOS clock is a difference of ticks of the BIOS count and
// seconds of the CMOS clock (which DOSBox takes from the host), each read as a second of the
// CMOS clock begins: right to a tick, as long as DOSBox keeps to real time.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dosbox_session.h"

namespace
{

std::string exe;

struct Mark {
    unsigned long second = 0, ticks = 0;
    bool read = false;
};

Mark mark(const dosbox::Session &session, const std::string &file)
{
    Mark m;
    m.read = std::sscanf(dosbox::read_file(session.drive() / file).c_str(), "rtc %lu ticks %lu",
                         &m.second, &m.ticks) == 2;
    return m;
}

// The seconds of the CMOS clock and the ticks the time of day gained on it, as text.
std::string drift(Mark from, Mark to)
{
    if (!from.read || !to.read) {
        return "the time of day not read";
    }
    char text[80];
    std::snprintf(text, sizeof text, "%lu s of the CMOS clock, the time of day %+.1f ticks",
                  to.second - from.second,
                  (double)to.ticks - (double)from.ticks -
                      ((double)to.second - (double)from.second) * test_support::pit_input_hz /
                          65536);
    return text;
}

std::string line(const dosbox::Session &session, const std::string &file, int skip = 0)
{
    std::string text = dosbox::read_file(session.drive() / file);
    for (int i = 0; i < skip && text.find('\n') != std::string::npos; ++i) {
        text = text.substr(text.find('\n') + 1);
    }
    std::string out;
    for (char c : text) {
        if (c == '\r') {
            continue;
        }
        out += c == '\n' ? std::string("; ") : std::string(1, c);
    }
    return out.size() >= 2 && out.substr(out.size() - 2) == "; " ? out.substr(0, out.size() - 2)
                                                                 : out;
}

void use_exe(dosbox::Session &session)
{
    if (!exe.empty()) {
        session.add("BLIPTUNE.EXE", test_support::read_bytes(exe));
    }
}

dosbox::Outcome run(dosbox::Session &session, const std::string &cycles)
{
    dosbox::Options options;
    options.cycles = "fixed " + cycles;
    options.hang_limit = std::chrono::seconds(150);
    dosbox::Outcome outcome = session.run(options);
    if (!outcome.finished) {
        std::printf("  the session hung\n");
    }
    return outcome;
}

// Another program's timer, then a play and a refusal.
void neighbour(const dosbox::Tools &tools, const std::string &name, const std::string &setup)
{
    dosbox::Session session(tools);
    use_exe(session);
    session.add("PLAYS.WAV", dosbox::make_wave(8000, dosbox::sine(500, 8000, 4000)));
    session.add("FAST.WAV", dosbox::make_wave(48000, dosbox::sine(500, 48000, 4000)));
    session.command(setup);
    for (const char *step : {"0", "1", "2"}) {
        std::string n = step;
        if (n != "0") {
            session.command("PROBE rtc >A" + n + ".TXT");
            session.command(n == "1" ? "BLIPTUNE PLAYS.WAV >NUL" : "BLIPTUNE FAST.WAV >O2.TXT");
            session.command("PROBE rtc >B" + n + ".TXT");
        }
        session.command("PROBE >P" + n + ".TXT");
        session.command("PROBE pace 3 >Q" + n + ".TXT");
    }
    run(session, "1000");
    std::printf("%s (%s, cycles=fixed 1000)\n", name.c_str(), setup.c_str());
    const char *labels[] = {"before", "after playing 0.5 s at 8,000 Hz",
                            "after refusing 48,000 Hz"};
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        std::printf("  %-32s %s; %s", labels[i], line(session, "P" + n + ".TXT", 1).c_str(),
                    line(session, "Q" + n + ".TXT").c_str());
        if (i > 0) {
            std::printf(
                "; over it %s",
                drift(mark(session, "A" + n + ".TXT"), mark(session, "B" + n + ".TXT")).c_str());
        }
        std::printf("\n");
    }
    std::printf("  the refusal: %s\n", line(session, "O2.TXT", 1).c_str());
}

void plays(const dosbox::Tools &tools)
{
    std::printf("twenty plays in a row at 8,000 Hz, cycles=fixed 3000\n");
    for (size_t samples : {682u, 800u, 8000u}) {
        dosbox::Session session(tools);
        use_exe(session);
        session.add("S.WAV", dosbox::make_wave(8000, dosbox::sine(500, 8000, samples)));
        session.command("PROBE rtc >C0.TXT");
        for (int i = 0; i < 20; ++i) {
            session.command("BLIPTUNE S.WAV >NUL");
        }
        session.command("PROBE rtc >C1.TXT");
        run(session, "3000");
        std::printf("  %5zu samples: %s\n", samples,
                    drift(mark(session, "C0.TXT"), mark(session, "C1.TXT")).c_str());
    }
}

void sets_again(const dosbox::Tools &tools)
{
    std::printf("a program that sets channel 0 again, cycles=fixed 3000\n");
    for (const char *every : {"150", "1000"}) {
        dosbox::Session session(tools);
        use_exe(session);
        session.add("HALF.WAV", dosbox::make_wave(8000, dosbox::sine(500, 8000, 4000)));
        session.command(std::string("TEMPO 1 ") + every + " >NUL");
        session.command("PROBE rtc >C0.TXT");
        session.command("BLIPTUNE HALF.WAV >O.TXT");
        session.exit_status("S.TXT");
        session.command("PROBE rtc >C1.TXT");
        run(session, "3000");
        std::string out = dosbox::read_file(session.drive() / "O.TXT");
        size_t counters = 0;
        for (char c : out) {
            counters += c == '\r';
        }
        counters -= counters > 0;
        std::string said = line(session, "O.TXT", 1);
        if (said.size() > 60) {
            said = "the counter (" + std::to_string(counters) + " texts)";
        }
        std::string status = dosbox::read_file(session.drive() / "S.TXT");
        std::printf("  every %4s interrupts: %s, ERRORLEVEL %s, %s\n", every, said.c_str(),
                    status.empty() ? "-" : std::to_string(std::atoi(status.c_str())).c_str(),
                    drift(mark(session, "C0.TXT"), mark(session, "C1.TXT")).c_str());
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    dosbox::Tools tools = dosbox::Tools::find();
    if (tools.dosbox.empty()) {
        std::fprintf(stderr, "dosbox_timer_as_found: DOSBox is needed\n");
        return 2;
    }
    std::vector<std::string> cases;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--exe=", 0) == 0) {
            exe = arg.substr(6);
        } else {
            cases.push_back(arg);
        }
    }
    if (cases.empty()) {
        cases = {"tempo4", "mode2", "gate", "plays", "sets_again"};
    }
    for (const std::string &c : cases) {
        if (c == "tempo4") {
            neighbour(tools, c, "TEMPO 4 >NUL");
        } else if (c == "mode2") {
            neighbour(tools, c, "PROBE channel 2");
        } else if (c == "gate") {
            neighbour(tools, c, "PROBE gate 1");
        } else if (c == "plays") {
            plays(tools);
        } else if (c == "sets_again") {
            sets_again(tools);
        } else {
            std::fprintf(stderr, "dosbox_timer_as_found: no case %s\n", c.c_str());
            return 2;
        }
    }
    return 0;
}
