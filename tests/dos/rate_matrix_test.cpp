// BLIPTUNE.EXE on slow PCs: at three DOSBox speeds, with DOSBox's own BIOS timer handler alone
// on vector 8 and with a heavy chain in front of it (HEAVY.EXE), every rate either plays at the
// pitch that its timer divisor gives, heard in DOSBox's own audio capture, or is refused with
// the message that names this PC's highest rate, leaving the machine as PROBE.EXE saw it
// before; with the timer's interrupt masked, every speed refuses in time. No case hangs: each
// session has a time limit.
//
// One session per speed and chain, each a test of its own, so that ctest runs them side by
// side; each plays its rates one after another, with PROBE's run between them as the silence
// that tells the tones apart in the capture.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>

#include "dosbox_session.h"
#include "kept_on_failure.h"

namespace
{
namespace fs = std::filesystem;

const double pit_clock_hz = test_support::pit_input_hz;
const double tone_hz = 1000;
const double tone_seconds = 0.4;

struct Machine {
    int cycles;
    bool heavy;
    std::vector<uint32_t> rates;
    uint32_t plays_up_to;  // every rate up to this one must play
};

std::ostream &operator<<(std::ostream &out, const Machine &m)
{
    return out << "cycles " << m.cycles << (m.heavy ? ", heavy chain" : ", BIOS alone");
}

// The ends of the range and the rates around each speed's limit (in DOSBox 0.74 about 10,000 Hz
// at 500 cycles, 20,500 Hz at 1000 and above 48,000 Hz at 3000; with the heavy chain 1,600,
// 3,300 and 9,500 Hz).
const Machine machines[] = {
    {500, false, {8000, 9000, 11025, 22050, 48000}, 9000},
    {500, true, {8000, 22050, 48000}, 0},
    {1000, false, {8000, 16000, 18900, 20000, 22050, 48000}, 18900},
    {1000, true, {8000, 18900, 48000}, 0},
    {3000, false, {8000, 11025, 16000, 18900, 22050, 32000, 44100, 48000}, 18900},
    {3000, true, {8000, 11025, 18900, 48000}, 8000},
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
        session.add(
            file_name(i),
            dosbox::make_wave(rate, dosbox::sine(tone_hz, rate, (size_t)(rate * tone_seconds))));
    }
    if (machine.heavy) {
        session.command("HEAVY >HEAVY.TXT");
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
    if (machine.heavy) {
        ASSERT_EQ(dosbox::read_file(session.drive() / "HEAVY.TXT"),
                  "heavy chain of 200 passes\r\n");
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
            continue;
        }
        EXPECT_EQ(std::atoi(status.c_str()), 0);
        ASSERT_LT(played, heard.size()) << "a tone missing from the capture";
        dosbox::Span span = heard[played++];
        double seconds = (double)(span.end - span.first) / capture_rate;
        double played_rate = pit_clock_hz / (double)((uint32_t)pit_clock_hz / rate);
        double expected = tone_hz * played_rate / rate;
        EXPECT_NEAR(seconds, tone_seconds * rate / played_rate, 0.03);
        EXPECT_NEAR(dosbox::pitch(samples, span, capture_rate, expected), expected,
                    expected * 0.005);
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
                             return "cycles" + std::to_string(info.param.cycles) +
                                    (info.param.heavy ? "_heavy_chain" : "_bios");
                         });

}  // namespace
