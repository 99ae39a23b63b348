// BLIPTUNE.EXE in DOSBox: what it prints, the status it ends with, the machine state it
// leaves (seen by PROBE.EXE in the same session) and the sound it makes (DOSBox's capture).
// Every scenario runs in one DOSBox session, the sound in a second one with a window.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <iterator>

#include "dosbox_session.h"
#include "kept_on_failure.h"

namespace
{
namespace fs = std::filesystem;
using dosbox::make_wave;
using test_support::pit_input_hz;

const char *const usage_text =
    "Usage: bliptune.exe filename.wav (must be 8-bit mono, under 18.9 kHz)\r\n";

std::string report(const std::string &name, size_t size, uint32_t rate)
{
    return "Playing " + name + " (" + std::to_string(size) + " bytes, " + std::to_string(rate) +
           " hz)\r\n";
}

// A file of exactly `size` bytes: a header for `rate`, cut or filled with a byte ramp.
std::vector<uint8_t> sized(size_t size, uint32_t rate)
{
    std::vector<uint8_t> bytes = make_wave(rate, {});
    bytes.resize(size);
    for (size_t i = 44; i < size; ++i) {
        bytes[i] = (uint8_t)(i * 37);
    }
    return bytes;
}

const std::vector<uint8_t> tone_file = make_wave(8000, dosbox::sine(1000, 8000, 2000));

struct Scenario {
    const char *label;
    std::string arguments;  // as typed after the program's name
    std::string expected;   // the output up to the first counter text, if any
    bool plays;             // counter texts may follow
    size_t size;            // the file's size: counter texts lie in [44, size)
    int status;
    // If not 0: run with IRQ 0 masked at the 8259, as another program may leave it, and timer
    // channel 0 at its full count in this mode (2 or 3, as BIOSes leave it).
    int masked_in_mode = 0;
};

std::vector<Scenario> scenarios()
{
    auto too_short = [](const char *name) {
        return std::string("Error: ") + name + " is too short (28 bytes at least)\r\n";
    };
    const std::string bad_rate = "Error: Sample rate must be 19 to 48000 hz\r\n";
    const std::string no_timer_interrupt = "Error: The timer's interrupt does not arrive\r\n";
    return {
        {"usage", "", usage_text, false, 0, 0},
        {"several arguments, a tab among the blanks", "S45.WAV\textra  words",
         report("S45.WAV", 45, 8000), true, 45, 0},
        {"missing file", "nofile.wav", "Error: Can't open nofile.wav\r\n", false, 0, 255},
        {"quoted name with blanks", "\"no such.wav\" x", "Error: Can't open no such.wav\r\n", false,
         0, 255},
        {"quotes within a word", "\"S4\"5.WAV", report("S45.WAV", 45, 8000), true, 45, 0},
        {"directory", "SUBDIR", "Error: Can't open SUBDIR\r\n", false, 0, 255},
        {"empty file", "EMPTY.WAV", "Error: Can't allocate RAM for sample\r\n", false, 0, 255},
        {"27 bytes", "S27.WAV", too_short("S27.WAV"), false, 0, 255},
        {"28 bytes", "S28.WAV", report("S28.WAV", 28, 8000), false, 28, 0},
        {"44 bytes", "S44.WAV", report("S44.WAV", 44, 8000), false, 44, 0},
        {"45 bytes", "S45.WAV", report("S45.WAV", 45, 8000), true, 45, 0},
        {"tone, name in mixed case", "Tone.Wav", report("Tone.Wav", tone_file.size(), 8000), true,
         tone_file.size(), 0},
        {"rate 0", "R0.WAV", report("R0.WAV", 45, 0) + bad_rate, false, 0, 255},
        {"rate 18", "R18.WAV", report("R18.WAV", 45, 18) + bad_rate, false, 0, 255},
        {"rate 19", "R19.WAV", report("R19.WAV", 45, 19), true, 45, 0},
        {"rate 48001", "R48001.WAV", report("R48001.WAV", 45, 48001) + bad_rate, false, 0, 255},
        {"65535 bytes at 48000 hz", "MAX.WAV", report("MAX.WAV", 65535, 48000), true, 65535, 0},
        {"65536 bytes", "BIG.WAV", "Error: BIG.WAV is too large (65535 bytes at most)\r\n", false,
         0, 255},
        {"the timer's interrupt masked", "Tone.Wav",
         report("Tone.Wav", tone_file.size(), 8000) + no_timer_interrupt, false, 0, 255, 3},
        {"... with channel 0 in mode 2", "Tone.Wav",
         report("Tone.Wav", tone_file.size(), 8000) + no_timer_interrupt, false, 0, 255, 2},
        {"... and a rate outside the range, refused first", "R18.WAV",
         report("R18.WAV", 45, 18) + bad_rate, false, 0, 255, 3},
    };
}

void add_fixtures(dosbox::Session &session)
{
    session.add("EMPTY.WAV", {});
    session.add("S27.WAV", sized(27, 8000));
    session.add("S28.WAV", sized(28, 8000));
    session.add("S44.WAV", sized(44, 8000));
    session.add("S45.WAV", sized(45, 8000));
    session.add("Tone.Wav", tone_file);
    for (uint32_t rate : {0u, 18u, 19u, 48001u}) {
        session.add("R" + std::to_string(rate) + ".WAV", sized(45, rate));
    }
    session.add("MAX.WAV", sized(65535, 48000));
    session.add("BIG.WAV", sized(65536, 8000));
    fs::create_directory(session.drive() / "SUBDIR");
}

// What follows the expected text: nothing but "%lu\r" counter texts, rising, each a position
// below the file's size. Returns "" when that holds, else what is wrong.
std::string check_counters(const std::string &rest, size_t size)
{
    unsigned long last = 0;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('\r', at);
        if (end == std::string::npos) {
            return "text after the last counter: \"" + rest.substr(at) + "\"";
        }
        std::string digits = rest.substr(at, end - at);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            return "not a counter text: \"" + digits + "\"";
        }
        unsigned long position = std::stoul(digits);
        if (position < 44 || position >= size || position <= last) {
            return "counter " + digits + " after " + std::to_string(last) + " in a file of " +
                   std::to_string(size) + " bytes";
        }
        last = position;
        at = end + 1;
    }
    return "";
}

// A test with DOSBox's tools found, or skipped where DOSBox is missing.
template <class Base> class WithDosBox : public Base
{
  protected:
    void SetUp() override
    {
        tools_ = dosbox::Tools::find();
        if (tools_.dosbox.empty()) {
            GTEST_SKIP() << "DOSBox is not installed (scripts/install-deps installs it): "
                            "the MS-DOS build is not run";
        }
    }
    dosbox::Tools tools_;
};

using DosBox = WithDosBox<testing::Test>;

TEST_F(DosBox, ScenariosPrintExitAndLeaveTheMachineAsFound)
{
    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    add_fixtures(session);
    std::vector<Scenario> table = scenarios();
    session.command("PROBE >P0.TXT");
    for (size_t i = 0; i < table.size(); ++i) {
        std::string n = std::to_string(i + 1);
        int mode = table[i].masked_in_mode;
        if (mode) {
            session.command("PROBE channel " + std::to_string(mode));
            session.command("PROBE mask 1 >M" + n + ".TXT");
        }
        session.command("BLIPTUNE " + table[i].arguments + " >O" + n + ".TXT");
        session.exit_status("S" + n + ".TXT");
        if (mode) {
            session.command("PROBE mask 0 >U" + n + ".TXT");
            session.command("PROBE channel 3");
        }
        session.command("PROBE >P" + n + ".TXT");
    }
    // DOSBox never calls INT 23h on a Ctrl-C; the probe does, as DOS would, to the back end.
    session.command("PROBE break >BREAK.TXT");
    session.exit_status("BSTATUS.TXT");
    dosbox::Outcome outcome = session.run({});
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;

    std::string before = dosbox::read_file(session.drive() / "P0.TXT");
    std::string vector8 = before.substr(0, before.find('\n') + 1);
    EXPECT_EQ(before, vector8 + "port 61h bits 0-1: 0\r\nchannel 0: mode 3, full count\r\n");

    for (size_t i = 0; i < table.size(); ++i) {
        const Scenario &s = table[i];
        SCOPED_TRACE(s.label);
        std::string n = std::to_string(i + 1);
        std::string out = dosbox::read_file(session.drive() / ("O" + n + ".TXT"));
        std::string status = dosbox::read_file(session.drive() / ("S" + n + ".TXT"));
        ASSERT_FALSE(status.empty()) << "the batch did not get this far; DOSBox's log:\n"
                                     << outcome.log;
        EXPECT_EQ(std::atoi(status.c_str()), s.status);
        ASSERT_EQ(out.substr(0, s.expected.size()), s.expected);
        std::string rest = out.substr(s.expected.size());
        if (s.plays) {
            EXPECT_EQ(check_counters(rest, s.size), "");
        } else {
            EXPECT_EQ(rest, "");
        }
        EXPECT_EQ(dosbox::read_file(session.drive() / ("P" + n + ".TXT")), before);
        if (s.masked_in_mode) {
            // The mask as the player found it: still masked when it ends.
            EXPECT_EQ(dosbox::read_file(session.drive() / ("M" + n + ".TXT")),
                      "IRQ 0 masked: 0\r\n");
            EXPECT_EQ(dosbox::read_file(session.drive() / ("U" + n + ".TXT")),
                      "IRQ 0 masked: 1\r\n");
        }
    }
    {
        SCOPED_TRACE("a break between defer_break and resume_break");
        EXPECT_EQ(dosbox::read_file(session.drive() / "BREAK.TXT"),
                  "break requested: 0\r\nbreak requested: 1\r\n");
        EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "BSTATUS.TXT").c_str()), 0);
    }
}

// The BIOS time of day before and after the player, in one session at each speed: it must
// have moved on by the real time that passed (the sound's length, the rate check and the
// loading: a few ticks more), not by a tick per sample, also across midnight and after a
// refusal that ran the check. The speed changes how long the loading and the check take and,
// through the rate the check allows, whether a file plays at all; the count must be right
// either way.
using TimeOfDay = WithDosBox<testing::TestWithParam<int>>;

TEST_P(TimeOfDay, IsRightAfterPlaybackAndRefusal)
{
    const int cycles = GetParam();
    const unsigned long day = 0x1800b0;
    struct Case {
        const char *label;
        const char *file;
        uint32_t rate;
        double seconds;  // of sound
        long set_ticks;  // the count set before, or -1
        bool heavy;      // HEAVY.EXE resident from here on (it stays)
    };
    const Case cases[] = {
        {"2 s at 18,900 hz", "T18900.WAV", 18900, 2, -1, false},
        {"4 s at 8,000 hz", "T8000.WAV", 8000, 4, -1, false},
        {"1 s at 11,025 hz", "T11025.WAV", 11025, 1, -1, false},
        {"2 s at 18,900 hz across midnight", "T18900.WAV", 18900, 2, (long)day - 20, false},
        {"48,000 hz refused after the check", "T48000.WAV", 48000, 1, -1, true},
    };
    // The check and the loading: some 7 ticks at 10000 cycles, 10 at 3000 and 16 at 1000, the
    // same for a short sound as for a long one, where a clock that ran at the wrong rate would
    // be out in proportion to the sound.
    const double slack_ticks = cycles < 3000 ? 20 : cycles < 10000 ? 13 : 10;

    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    for (const Case &c : cases) {
        if (c.set_ticks < 0) {
            session.add(c.file,
                        make_wave(c.rate, dosbox::sine(500, c.rate, (size_t)(c.seconds * c.rate))));
        }
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string n = std::to_string(i + 1);
        if (cases[i].heavy) {
            session.command("HEAVY >NUL");
        }
        if (cases[i].set_ticks >= 0) {
            session.command("PROBE clock " + std::to_string(cases[i].set_ticks));
        }
        session.command("PROBE clock >A" + n + ".TXT");
        session.command(std::string("BLIPTUNE ") + cases[i].file + " >NUL");
        session.exit_status("S" + n + ".TXT");
        session.command("PROBE clock >B" + n + ".TXT");
    }
    dosbox::Options options;
    options.cycles = "fixed " + std::to_string(cycles);
    dosbox::Outcome outcome = session.run(options);
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.label);
        std::string n = std::to_string(i + 1);
        int status = std::atoi(dosbox::read_file(session.drive() / ("S" + n + ".TXT")).c_str());
        dosbox::ProbeClock before = dosbox::read_probe_clock(session.drive() / ("A" + n + ".TXT"));
        dosbox::ProbeClock after = dosbox::read_probe_clock(session.drive() / ("B" + n + ".TXT"));
        ASSERT_TRUE(before.read && after.read) << "the batch did not get this far:\n"
                                               << outcome.log;
        bool wrapped = after.ticks < before.ticks;
        double passed = (double)after.ticks + (wrapped ? day : 0) - (double)before.ticks;
        // As long as the sound lasts at the rate the timer can be set to.
        uint32_t divisor = (uint32_t)pit_input_hz / c.rate;
        double sound = status == 0 ? (double)(size_t)(c.seconds * c.rate) * divisor / 65536 : 0;
        std::cout << "cycles " << cycles << ", " << c.rate << " hz "
                  << (status == 0 ? "played" : "refused") << ": ticks " << before.ticks << " -> "
                  << after.ticks << ", " << passed << " passed, " << sound << " of sound\n";
        ASSERT_TRUE(status == 0 || status == 255) << "status " << status;
        if (c.heavy) {
            EXPECT_EQ(status, 255) << "HEAVY.EXE's chain leaves too little time for 48,000 hz";
        }
        EXPECT_GE(passed, sound - 1);
        EXPECT_LE(passed, sound + slack_ticks);
        EXPECT_EQ(after.midnight, wrapped ? 1u : before.midnight);
        EXPECT_EQ(wrapped, c.set_ticks >= 0);
    }
}

INSTANTIATE_TEST_SUITE_P(DosBox, TimeOfDay, testing::Values(1000, 3000, 10000),
                         [](const testing::TestParamInfo<int> &info) {
                             return "cycles" + std::to_string(info.param);
                         });

// What "PROBE rtc" prints: a second of the CMOS clock, counted from midnight, and the BIOS
// tick count as that second began.
struct RtcMark {
    unsigned long second = 0, ticks = 0;
    bool read = false;
};

RtcMark read_rtc_mark(const fs::path &path)
{
    RtcMark mark;
    mark.read = std::sscanf(dosbox::read_file(path).c_str(), "rtc %lu ticks %lu", &mark.second,
                            &mark.ticks) == 2;
    return mark;
}

// How many ticks the BIOS time of day has gained on the CMOS clock between two marks (within
// an hour of each other, the same day).
double drift_ticks(RtcMark from, RtcMark to)
{
    double seconds = (double)to.second - (double)from.second;
    return (double)to.ticks - (double)from.ticks - seconds * pit_input_hz / 65536;
}

// What another program may leave in the timer, one session each: BLIPTUNE.EXE plays a file and
// refuses one after its rate check (48,000 Hz at 1000 cycles), and must leave channel 0's mode
// and count, port 61h's low bits, the BIOS clock's pace and the time of day as it found them; a
// program that sets channel 0 again while the check listens gets a refusal that says so.
struct Neighbour {
    const char *name;
    std::vector<std::string> setup;  // DOS commands before the first PROBE
    std::string state;               // the lines of PROBE's report after vector 8
    bool sets_timer_again;           // every rate refused, with the message that says why
};

std::ostream &operator<<(std::ostream &out, const Neighbour &n)
{
    return out << n.name;
}

const Neighbour neighbours[] = {
    {"mode2",
     {"PROBE channel 2"},
     "port 61h bits 0-1: 0\r\nchannel 0: mode 2, full count\r\n",
     false},
    {"gate", {"PROBE gate 1"}, "port 61h bits 0-1: 1\r\nchannel 0: mode 3, full count\r\n", false},
    {"tempo4",
     {"TEMPO 4 >NUL"},
     "port 61h bits 0-1: 0\r\nchannel 0: mode 3, count 16384\r\n",
     false},
    {"sets_again",
     {"TEMPO 1 150 >NUL"},
     "port 61h bits 0-1: 0\r\nchannel 0: mode 3, full count\r\n",
     true},
};

using AnotherProgram = WithDosBox<testing::TestWithParam<Neighbour>>;

TEST_P(AnotherProgram, TimerSpeakerAndClockAreLeftAsFound)
{
    const Neighbour &n = GetParam();
    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    session.add("PLAYS.WAV", make_wave(8000, dosbox::sine(500, 8000, 4000)));
    session.add("FAST.WAV", make_wave(48000, dosbox::sine(500, 48000, 4000)));
    for (const std::string &line : n.setup) {
        session.command(line);
    }
    session.command("PROBE >P0.TXT");
    session.command("PROBE pace 3 >Q0.TXT");
    session.command("PROBE rtc >C0.TXT");
    session.command("BLIPTUNE PLAYS.WAV >O1.TXT");
    session.exit_status("S1.TXT");
    session.command("PROBE >P1.TXT");
    session.command("BLIPTUNE FAST.WAV >O2.TXT");
    session.exit_status("S2.TXT");
    session.command("PROBE >P2.TXT");
    session.command("PROBE rtc >C1.TXT");
    session.command("PROBE pace 3 >Q1.TXT");
    dosbox::Options options;
    options.cycles = "fixed 1000";
    dosbox::Outcome outcome = session.run(options);
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;

    std::string before = dosbox::read_file(session.drive() / "P0.TXT");
    ASSERT_EQ(before.substr(before.find('\n') + 1), n.state);
    const std::string refused_beside = "Error: Another program sets the timer\r\n";
    std::string played = dosbox::read_file(session.drive() / "O1.TXT");
    std::string fast = dosbox::read_file(session.drive() / "O2.TXT");
    EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "S1.TXT").c_str()),
              n.sets_timer_again ? 255 : 0);
    EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "S2.TXT").c_str()), 255);
    if (n.sets_timer_again) {
        EXPECT_EQ(played, report("PLAYS.WAV", 4044, 8000) + refused_beside);
        EXPECT_EQ(fast, report("FAST.WAV", 4044, 48000) + refused_beside);
    } else {
        EXPECT_EQ(check_counters(played.substr(report("PLAYS.WAV", 4044, 8000).size()), 4044), "");
        EXPECT_NE(fast.find("Error: This PC can play at most "), std::string::npos) << fast;
    }
    EXPECT_EQ(dosbox::read_file(session.drive() / "P1.TXT"), before) << "after playback";
    EXPECT_EQ(dosbox::read_file(session.drive() / "P2.TXT"), before) << "after the refusal";

    unsigned long pace_before = 0, pace_after = 0;
    std::sscanf(dosbox::read_file(session.drive() / "Q0.TXT").c_str(), "%lu", &pace_before);
    std::sscanf(dosbox::read_file(session.drive() / "Q1.TXT").c_str(), "%lu", &pace_after);
    RtcMark from = read_rtc_mark(session.drive() / "C0.TXT");
    RtcMark to = read_rtc_mark(session.drive() / "C1.TXT");
    ASSERT_TRUE(from.read && to.read);
    double drift = drift_ticks(from, to);
    std::cout << n.name << ": " << pace_before << " ticks in 3 s before, " << pace_after
              << " after; the time of day " << std::showpos << drift << std::noshowpos
              << " ticks against the CMOS clock over a play and a refusal\n";
    // A clock left at a quarter of its pace counts some 14 ticks in 3 s instead of 55.
    EXPECT_NEAR((double)pace_after, (double)pace_before, 3);
    EXPECT_NEAR(drift, 0, 3);
}

INSTANTIATE_TEST_SUITE_P(DosBox, AnotherProgram, testing::ValuesIn(neighbours),
                         [](const testing::TestParamInfo<Neighbour> &info) {
                             return std::string(info.param.name);
                         });

// Twenty plays in a row of a short file: each leaves the part of a tick it began in to the next,
// so that the time of day stays with the CMOS clock to a tick, where a count rounded at every
// play gains about a second.
TEST_F(DosBox, TwentyPlaysLeaveTheTimeOfDayRight)
{
    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    session.add("SHORT.WAV", make_wave(8000, dosbox::sine(500, 8000, 682)));
    session.command("PROBE rtc >C0.TXT");
    for (int i = 0; i < 20; ++i) {
        session.command("BLIPTUNE SHORT.WAV >NUL");
    }
    session.exit_status("S.TXT");
    session.command("PROBE rtc >C1.TXT");
    dosbox::Options options;
    options.cycles = "fixed 3000";
    dosbox::Outcome outcome = session.run(options);
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;
    EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "S.TXT").c_str()), 0);
    RtcMark from = read_rtc_mark(session.drive() / "C0.TXT");
    RtcMark to = read_rtc_mark(session.drive() / "C1.TXT");
    ASSERT_TRUE(from.read && to.read);
    double drift = drift_ticks(from, to);
    std::cout << "twenty plays: " << to.second - from.second
              << " s of the CMOS clock, the time of day " << std::showpos << drift << std::noshowpos
              << " ticks against it\n";
    EXPECT_NEAR(drift, 0, 1.5);
}

// The power of `samples` at `hz`, by Goertzel's recurrence.

TEST_F(DosBox, ToneIsHeardForAsLongAsItLasts)
{
    if (tools_.xvfb.empty() || tools_.xdotool.empty()) {
        GTEST_SKIP() << "Xvfb and xdotool are needed for DOSBox's audio capture";
    }
    const double seconds = 1.0;
    const double hz = 1000;
    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    session.add("TONE.WAV", make_wave(8000, dosbox::sine(hz, 8000, (size_t)(8000 * seconds))));
    session.command("PROBE until GO.TXT");  // the capture runs
    session.command("BLIPTUNE TONE.WAV >OUT.TXT");
    session.exit_status("STATUS.TXT");
    session.command("PROBE wait 9");  // some silence after the tone
    dosbox::Options options;
    options.capture_audio = true;
    dosbox::Outcome outcome = session.run(options);
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;
    EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "STATUS.TXT").c_str()), 0);
    ASSERT_FALSE(outcome.capture.empty()) << "DOSBox captured no audio; its log:\n" << outcome.log;

    int rate = 0;
    std::vector<double> left = dosbox::left_channel(outcome.capture, rate);
    ASSERT_FALSE(left.empty()) << "the capture cannot be read";
    std::vector<dosbox::Span> heard = dosbox::sounds(left, rate);
    ASSERT_EQ(heard.size(), 1u) << "not one sound in the capture";
    ASSERT_GT(heard[0].first, 0u) << "the capture started after the sound";
    ASSERT_LT(heard[0].end, left.size()) << "the capture ended before the sound";
    EXPECT_NEAR(static_cast<double>(heard[0].end - heard[0].first) / rate, seconds, 0.05);
    // The timer runs at 1,193,180 / 149 Hz for an 8,000 Hz file, and the tone with it.
    double played_hz = hz * dosbox::played_rate(8000) / 8000;
    EXPECT_NEAR(dosbox::pitch(left, heard[0], rate, hz), played_hz, played_hz * 0.005);
}

}  // namespace
