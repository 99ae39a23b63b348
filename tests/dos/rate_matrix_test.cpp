// BLIPTUNE.EXE on slow PCs: at four DOSBox speeds, with DOSBox's own BIOS timer handler alone
// on vector 8 and with resident programs of ours in front of it (HEAVY.EXE), heavy on every
// interrupt or only on one in P, every rate either plays at the pitch that its timer divisor
// gives and for its length, heard in DOSBox's own audio capture, or is refused with the message
// that names this PC's highest rate, leaving the machine as PROBE.EXE saw it before; with the
// timer's interrupt masked, every speed refuses in time. No case hangs: each session has a time
// limit. A program heavy only on some interrupts is what a check of the average alone lets
// through: the interrupts after each heavy call are then lost, and the tone plays flat and long.
//
// One session per speed and chain, each a test of its own, so that ctest runs them side by
// side; each plays its rates one after another, with PROBE's run between them as the silence
// that tells the tones apart in the capture.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "dosbox_session.h"
#include "kept_on_failure.h"

namespace
{
namespace fs = std::filesystem;

using dosbox::tone_hz;

const double tone_seconds = 0.4;

// HEAVY.EXE's arguments, one program each: "" for its default, 200 passes on every interrupt;
// "N P" for N passes on 1 interrupt in P; "N P M" for those only while channel 0 is in mode M.
struct Machine {
    int cycles;
    std::vector<std::string> heavy;
    std::vector<uint32_t> rates;
    uint32_t plays_up_to;    // every rate up to this one must play
    std::string tempo = "";  // TEMPO.EXE's arguments, loaded first; "" for none
};

std::ostream &operator<<(std::ostream &out, const Machine &m)
{
    out << "cycles " << m.cycles;
    if (!m.tempo.empty()) {
        out << ", TEMPO " << m.tempo;
    }
    if (m.heavy.empty()) {
        return out << (m.tempo.empty() ? ", BIOS alone" : "");
    }
    for (const std::string &args : m.heavy) {
        out << ", HEAVY " << (args.empty() ? "200" : args);
    }
    return out;
}

// What HEAVY.EXE prints for its arguments.
std::string heavy_report(const std::string &args)
{
    std::istringstream in(args);
    std::string passes = "200", period, mode;
    in >> passes >> period >> mode;
    return "heavy chain of " + passes + " passes" +
           (period.empty() || period == "1" ? "" : " on 1 interrupt in " + period) +
           (mode.empty() ? "" : " in mode " + mode) + "\r\n";
}

// The ends of the range and the rates around each chain's limit. In DOSBox 0.74 the limits
// are: with the BIOS alone about 10,000 Hz at 500 cycles, 20,000 Hz at 1000 and above 48,000 Hz
// at 3000; with 200 passes on every interrupt 1,600, 3,200 and 9,500 Hz. The programs heavy on
// one interrupt in P, a compact table rather than every weight at every period and speed,
// each set against the longest single call, which the average alone misses: at 1000 cycles,
// 100 passes on 1 in 2 (about 6,400 Hz) and 2,000 on 1 in 64 (a call longer than the first
// probe period; about 490 Hz); at 3000, 600 on 1 in 8 (about 4,500 Hz; 11,025 Hz played at
// 0.89 of its pitch with a check of the average alone) and 6,000 on 1 in 8 (about 490 Hz;
// 18,900 Hz played at 0.18); at 10000, 300 on 1 in 4 (about 26,500 Hz) and 3,000 on 1 in 16
// (about 3,250 Hz); and at 3000, 200 passes on every interrupt with 1,200 on 1 in 32 behind it
// (about 1,750 Hz). A call on 1 interrupt in 300, 4,500 passes at 3000 (about 1,000 Hz) and
// 15,000 at 10000 (about 970 Hz), makes the check's first window end, and its verdict once came
// from a later window that missed it: 11,025 Hz then played 1.2 % flat, 22,050 Hz at 10000 3 %
// flat and long. TEMPO 4, a resident program that runs the timer at
// four times its standard rate, must find it at that rate after every rate, played or refused.
// At 1000 cycles, 30,000 passes on every interrupt (about 26 Hz) and 50,000 (18 Hz: no rate)
// are calls that outlast the check's period from the first interrupt of a window on, which
// once left the check waiting for passes that never ran; 50,000 leaves no period that the
// timer can set room enough; and 60,000 on every interrupt while channel 0 runs in mode 2, as
// the check's windows run it, are calls longer than the full count, which leave the passes no
// time at any period (18 Hz).
const Machine machines[] = {
    {500, {}, {8000, 9000, 11025, 22050, 48000}, 9000},
    {500, {""}, {8000, 22050, 48000}, 0},
    {1000, {}, {8000, 16000, 18900, 20000, 22050, 48000}, 18900},
    {1000, {""}, {8000, 18900, 48000}, 0},
    {3000, {}, {8000, 11025, 16000, 18900, 22050, 32000, 44100, 48000}, 18900},
    {3000, {""}, {8000, 11025, 18900, 48000}, 8000},
    {1000, {"100 2"}, {4000, 5000, 8000, 11025}, 5000},
    {1000, {"2000 64"}, {8000, 18900}, 0},
    {1000, {"3000"}, {4000, 18900}, 0},
    {3000, {"600 8"}, {3000, 4000, 8000, 11025}, 4000},
    {3000, {"6000 8"}, {4000, 8000, 18900}, 0},
    {3000, {"", "1200 32"}, {1500, 3000, 8000}, 1500},
    {10000, {"300 4"}, {16000, 18900, 22050, 32000, 48000}, 22050},
    {10000, {"3000 16"}, {2500, 4000, 11025}, 2500},
    {3000, {"4500 300"}, {700, 1200, 8000, 11025}, 700},
    {10000, {"15000 300"}, {700, 900, 8000, 22050}, 700},
    {1000, {}, {8000, 16000, 48000}, 16000, "4"},
    {1000, {"30000"}, {40, 8000}, 0},
    {1000, {"50000"}, {19, 8000}, 0},
    {1000, {"60000 1 2"}, {19, 8000}, 0},
};

std::string file_name(size_t i)
{
    std::string name = "F";
    return name + std::to_string(i + 1) + ".WAV";
}

// The report line of the tone at `rate` in file i.
std::string report(size_t i, uint32_t rate)
{
    return "Playing " + file_name(i) + " (" + std::to_string(44 + (size_t)(rate * tone_seconds)) +
           " bytes, " + std::to_string(rate) + " hz)\r\n";
}

class SlowPc : public testing::TestWithParam<Machine>
{
  protected:
    void SetUp() override
    {
        tools_ = dosbox::Tools::find();
        if (tools_.dosbox.empty() || tools_.xvfb.empty() || tools_.xdotool.empty()) {
            GTEST_SKIP() << "DOSBox, Xvfb and xdotool are needed (scripts/install-deps)";
        }
    }
    dosbox::Tools tools_;
};

TEST_P(SlowPc, EveryRatePlaysInTuneOrIsRefusedAndNothingHangs)
{
    const Machine &machine = GetParam();
    dosbox::Session session(tools_);
    dosbox::KeptOnFailure kept(session);
    for (size_t i = 0; i < machine.rates.size(); ++i) {
        uint32_t rate = machine.rates[i];
        session.add(file_name(i),
                    dosbox::make_wave(
                        rate, dosbox::sine(tone_hz(rate), rate, (size_t)(rate * tone_seconds))));
    }
    if (!machine.tempo.empty()) {
        session.command("TEMPO " + machine.tempo + " >NUL");
    }
    for (size_t h = 0; h < machine.heavy.size(); ++h) {
        std::string args = machine.heavy[h].empty() ? "" : " " + machine.heavy[h];
        session.command("HEAVY" + args + " >HEAVY" + std::to_string(h + 1) + ".TXT");
    }
    session.command("PROBE >P0.TXT");
    session.command("PROBE until GO.TXT");
    for (size_t i = 0; i < machine.rates.size(); ++i) {
        std::string n = std::to_string(i + 1);
        session.command("BLIPTUNE " + file_name(i) + " >O" + n + ".TXT");
        session.exit_status("S" + n + ".TXT");
        session.command("PROBE >P" + n + ".TXT");
    }
    // The timer's interrupt masked, as another program may leave it: at every speed the check
    // gives up in time and the machine, the mask included, stays as found.
    session.command("PROBE mask 1 >MASK1.TXT");
    session.command("BLIPTUNE " + file_name(0) + " >OMASKED.TXT");
    session.exit_status("SMASKED.TXT");
    session.command("PROBE mask 0 >MASK0.TXT");
    session.command("PROBE >PMASKED.TXT");
    session.command("PROBE wait 4");
    dosbox::Options options;
    options.cycles = "fixed " + std::to_string(machine.cycles);
    options.capture_audio = true;
    options.hang_limit = std::chrono::seconds(90);
    dosbox::Outcome outcome = session.run(options);
    ASSERT_TRUE(outcome.finished) << "DOSBox hung:\n" << outcome.log;
    for (size_t h = 0; h < machine.heavy.size(); ++h) {
        ASSERT_EQ(dosbox::read_file(session.drive() / ("HEAVY" + std::to_string(h + 1) + ".TXT")),
                  heavy_report(machine.heavy[h]));
    }
    ASSERT_FALSE(outcome.capture.empty()) << "DOSBox captured no audio:\n" << outcome.log;
    int capture_rate = 0;
    std::vector<double> samples = dosbox::left_channel(outcome.capture, capture_rate);
    std::vector<dosbox::Span> heard = dosbox::sounds(samples, capture_rate);
    std::string before = dosbox::read_file(session.drive() / "P0.TXT");

    size_t played = 0;
    for (size_t i = 0; i < machine.rates.size(); ++i) {
        uint32_t rate = machine.rates[i];
        SCOPED_TRACE(std::to_string(rate) + " hz");
        std::string n = std::to_string(i + 1);
        std::string out = dosbox::read_file(session.drive() / ("O" + n + ".TXT"));
        std::string status = dosbox::read_file(session.drive() / ("S" + n + ".TXT"));
        ASSERT_FALSE(status.empty()) << "the batch did not get this far";
        std::string reported = report(i, rate);
        ASSERT_EQ(out.substr(0, reported.size()), reported);
        EXPECT_EQ(dosbox::read_file(session.drive() / ("P" + n + ".TXT")), before);
        if (std::atoi(status.c_str()) == 255) {
            EXPECT_GT(rate, machine.plays_up_to) << "refused a rate that must play";
            std::string refusal = out.substr(reported.size());
            const std::string start = "Error: This PC can play at most ";
            ASSERT_EQ(refusal.substr(0, start.size()), start);
            unsigned long most = std::strtoul(refusal.c_str() + start.size(), nullptr, 10);
            EXPECT_LT(most, rate);
            EXPECT_EQ(refusal, start + std::to_string(most) + " hz\r\n");
            std::cout << machine << ": " << rate << " Hz refused, at most " << most << " Hz\n";
            continue;
        }
        EXPECT_EQ(std::atoi(status.c_str()), 0);
        ASSERT_LT(played, heard.size()) << "a tone missing from the capture";
        dosbox::Span span = heard[played++];
        double seconds = (double)(span.end - span.first) / capture_rate;
        double played_rate = dosbox::played_rate(rate);
        double expected = tone_hz(rate) * played_rate / rate;
        EXPECT_NEAR(seconds, tone_seconds * rate / played_rate, 0.03);
        double heard_pitch = dosbox::pitch(samples, span, capture_rate, expected);
        EXPECT_NEAR(heard_pitch, expected, expected * 0.005);
        std::cout << machine << ": " << rate << " Hz played, " << std::fixed << std::setprecision(2)
                  << seconds << " s, pitch " << std::setprecision(4) << heard_pitch / expected
                  << " of its own\n"
                  << std::defaultfloat;
    }
    EXPECT_EQ(played, heard.size()) << "more sounds in the capture than tones played";
    {
        SCOPED_TRACE("the timer's interrupt masked");
        EXPECT_EQ(dosbox::read_file(session.drive() / "OMASKED.TXT"),
                  report(0, machine.rates[0]) + "Error: The timer's interrupt does not arrive\r\n");
        EXPECT_EQ(std::atoi(dosbox::read_file(session.drive() / "SMASKED.TXT").c_str()), 255);
        EXPECT_EQ(dosbox::read_file(session.drive() / "MASK1.TXT"), "IRQ 0 masked: 0\r\n");
        EXPECT_EQ(dosbox::read_file(session.drive() / "MASK0.TXT"), "IRQ 0 masked: 1\r\n");
        EXPECT_EQ(dosbox::read_file(session.drive() / "PMASKED.TXT"), before);
    }
}

INSTANTIATE_TEST_SUITE_P(DosBox, SlowPc, testing::ValuesIn(machines),
                         [](const testing::TestParamInfo<Machine> &info) {
                             std::string name = "cycles" + std::to_string(info.param.cycles);
                             if (!info.param.tempo.empty()) {
                                 name += "_tempo_" + info.param.tempo;
                             }
                             if (info.param.heavy.empty()) {
                                 return info.param.tempo.empty() ? name + "_bios" : name;
                             }
                             for (const std::string &args : info.param.heavy) {
                                 std::string part = args.empty() ? "chain" : args;
                                 std::replace(part.begin(), part.end(), ' ', '_');
                                 name += "_heavy_" + part;
                             }
                             return name;
                         });

}  // namespace
