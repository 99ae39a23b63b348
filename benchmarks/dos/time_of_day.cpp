// How right BLIPTUNE.EXE leaves the BIOS time of day, in DOSBox: at one speed, for each rate, the
// tick count before and after the player against the real time that passed.
//
//   dosbox_time_of_day [--heavy] [CYCLES [SECONDS [RATE...]]]
//
// CYCLES is DOSBox's cycles setting, "fixed 3000" by default; SECONDS the length of each file
// (1 by default: a file holds 64 KiB at most); the rates 8,000, 11,025, 18,900 and 48,000 Hz by
// default. --heavy loads HEAVY.EXE (200 passes on every interrupt) first, so that the high rates
// are refused after the check.
//
// DOSBox has no second clock to hold the count against, so each file is run twice: as it is,
// and with a rate above the range in its header, which the player loads and converts just the
// same and then refuses before it touches the timer. The second run's ticks are the loading's
// real time; what the first took beyond them and the sound is the rate check's time, and the
// clock's error if any. A clock that ran at the wrong rate would be out in proportion to the
// sound's length; the check takes as long for a short file as for a long one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dosbox_session.h"

namespace
{

// Above the highest rate the player takes: refused before the timer is touched.
const uint32_t unplayable_rate = 50000;

dosbox::ProbeClock read_clock(const dosbox::Session &session, const std::string &file)
{
    return dosbox::read_probe_clock(session.drive() / file);
}

}  // namespace

int main(int argc, char *argv[])
{
    dosbox::Tools tools = dosbox::Tools::find();
    if (tools.dosbox.empty()) {
        std::fprintf(stderr, "dosbox_time_of_day: DOSBox is needed\n");
        return 2;
    }
    int first = 1;
    bool heavy = false;
    if (first < argc && std::string(argv[first]) == "--heavy") {
        heavy = true;
        ++first;
    }
    dosbox::Options options;
    options.cycles = argc > first ? argv[first] : "fixed 3000";
    options.hang_limit = std::chrono::seconds(120);
    double seconds = argc > first + 1 ? std::atof(argv[first + 1]) : 1;
    std::vector<uint32_t> rates;
    for (int i = first + 2; i < argc; ++i) {
        rates.push_back((uint32_t)std::strtoul(argv[i], nullptr, 10));
    }
    if (rates.empty()) {
        rates = {8000, 11025, 18900, 48000};
    }
    uint32_t highest = *std::max_element(rates.begin(), rates.end());
    if (seconds <= 0 || seconds * highest + 44 > 65535) {
        std::fprintf(stderr, "dosbox_time_of_day: SECONDS must be above 0 and the file under "
                             "64 KiB\n");
        return 2;
    }

    dosbox::Session session(tools);
    for (size_t i = 0; i < rates.size(); ++i) {
        std::vector<uint8_t> samples =
            dosbox::sine(500, rates[i], (size_t)(seconds * rates[i] + 0.5));
        std::string n = std::to_string(i + 1);
        session.add("F" + n + ".WAV", dosbox::make_wave(rates[i], samples));
        session.add("L" + n + ".WAV", dosbox::make_wave(unplayable_rate, samples));
    }
    if (heavy) {
        session.command("HEAVY >NUL");
    }
    for (size_t i = 0; i < rates.size(); ++i) {
        std::string n = std::to_string(i + 1);
        for (const char *kind : {"L", "F"}) {
            std::string k = kind + n;
            session.command("PROBE clock >A" + k + ".TXT");
            session.command("BLIPTUNE " + k + ".WAV >NUL");
            session.exit_status("S" + k + ".TXT");
            session.command("PROBE clock >B" + k + ".TXT");
        }
    }
    dosbox::Outcome outcome = session.run(options);
    std::printf("cycles=%s, %s, %.2f s files%s\n", options.cycles.c_str(),
                heavy ? "HEAVY 200" : "DOSBox's BIOS alone", seconds,
                outcome.finished ? "" : ": the session hung");
    std::printf("%6s %8s %6s %17s %6s %6s %7s %6s\n", "rate", "status", "bytes", "ticks", "passed",
                "sound", "loading", "rest");
    const unsigned long day = 0x1800b0;
    for (size_t i = 0; i < rates.size(); ++i) {
        std::string n = std::to_string(i + 1);
        dosbox::ProbeClock load_before = read_clock(session, "AL" + n + ".TXT");
        dosbox::ProbeClock load_after = read_clock(session, "BL" + n + ".TXT");
        dosbox::ProbeClock before = read_clock(session, "AF" + n + ".TXT");
        dosbox::ProbeClock after = read_clock(session, "BF" + n + ".TXT");
        std::string status = dosbox::read_file(session.drive() / ("SF" + n + ".TXT"));
        if (!load_before.read || !load_after.read || !before.read || !after.read ||
            status.empty()) {
            std::printf("%6lu the batch did not get this far\n", (unsigned long)rates[i]);
            continue;
        }
        bool plays = std::atoi(status.c_str()) == 0;
        size_t count = (size_t)(seconds * rates[i] + 0.5);
        // As long as the sound lasts at the rate the timer can be set to.
        uint32_t divisor = (uint32_t)test_support::pit_input_hz / rates[i];
        double sound = plays ? (double)count * divisor / 65536 : 0;
        long loading = (long)((load_after.ticks + day - load_before.ticks) % day);
        long passed = (long)((after.ticks + day - before.ticks) % day);
        char ticks[40];
        std::snprintf(ticks, sizeof ticks, "%lu->%lu", before.ticks, after.ticks);
        std::printf("%6lu %8s %6zu %17s %6ld %6.2f %7ld %+6.2f\n", (unsigned long)rates[i],
                    plays ? "played" : "refused", count + 44, ticks, passed, sound, loading,
                    (double)passed - sound - (double)loading);
    }
    return outcome.finished ? 0 : 1;
}
