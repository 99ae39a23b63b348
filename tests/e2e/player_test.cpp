// The built bliptune run as a user runs it, judged by its standard output, its exit status and
// the trace of the emulated machine.

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"
#include "trace_checks.h"

namespace e2e
{
namespace
{

using namespace test_support;

// Every byte value, the boundaries of the division by 4 among the first.
std::vector<uint8_t> byte_ramp(size_t count)
{
    static const uint8_t edges[] = {0x00, 0x03, 0x04, 0x7f, 0x80, 0xfc, 0xff};
    std::vector<uint8_t> samples;
    for (size_t i = 0; i < count; ++i) {
        samples.push_back(i < sizeof edges ? edges[i] : static_cast<uint8_t>(i * 37 + i / 256));
    }
    return samples;
}

// 50 ms of a 1 kHz sine at 8 kHz, as sox would make it: unsigned, centred on 128.
std::vector<uint8_t> tone()
{
    std::vector<uint8_t> samples;
    for (int i = 0; i < 400; ++i) {
        samples.push_back(static_cast<uint8_t>(std::lround(128 + 127 * std::sin(i * M_PI / 4))));
    }
    return samples;
}

std::vector<uint8_t> sized(size_t size, uint32_t rate = 8000)
{
    std::vector<uint8_t> bytes = make_wave(rate, {});
    bytes.resize(size);
    if (size > 44) {
        std::vector<uint8_t> samples = byte_ramp(size - 44);
        std::copy(samples.begin(), samples.end(), bytes.begin() + 44);
    }
    return bytes;
}

// The rate field's bytes as the player reads them; 0 below 28 bytes, where no rate is read.
uint32_t rate_of(const std::vector<uint8_t> &bytes)
{
    if (bytes.size() < 28) {
        return 0;
    }
    return bytes[24] | bytes[25] << 8 | bytes[26] << 16 | static_cast<uint32_t>(bytes[27]) << 24;
}

// The emulated machine at `speed`, tracing to `trace_path`, with no sound card: the tests
// listen to the trace, and a machine without one would say so on stderr.
Settings machine(const std::string &speed, const std::string &trace_path = "")
{
    Settings settings;
    settings.environment = {{"BLIPTUNE_SPEED", speed}, {"BLIPTUNE_AUDIO", "none"}};
    if (!trace_path.empty()) {
        settings.environment.push_back({"BLIPTUNE_TRACE", trace_path});
    }
    return settings;
}

// A fifo can be opened but not measured, with a writer holding it open or none (the open must
// not wait for one); a device neither.
enum class Argument { none, file, missing, directory, fifo, fifo_without_writer, device };
enum class Expect {
    usage,
    cant_open,
    cant_read,
    cant_allocate,
    too_large,
    too_short,
    bad_rate,
    plays
};

struct Case {
    const char *name;
    Argument argument;
    std::function<std::vector<uint8_t>()> content;  // the file, for Argument::file
    Expect expect;
    std::vector<std::string> extra_arguments = {};
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class PlayerRun : public testing::TestWithParam<Case>
{
};

TEST_P(PlayerRun, OutputStatusAndTrace)
{
    const Case &c = GetParam();
    TempDir dir;
    std::string name;
    std::vector<uint8_t> bytes;
    int fifo_writer = -1;
    switch (c.argument) {
    case Argument::none:
        break;
    case Argument::file:
        name = dir.file("sample.wav");
        bytes = c.content();
        write_file(name, bytes);
        break;
    case Argument::missing:
        name = dir.file("missing.wav");
        break;
    case Argument::directory:
        name = dir.path().string();
        break;
    case Argument::fifo:
        name = dir.file("fifo.wav");
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        fifo_writer = open(name.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo_writer, 0);
        break;
    case Argument::fifo_without_writer:
        name = dir.file("fifo.wav");
        ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
        break;
    case Argument::device:
        name = "/dev/zero";
        break;
    }
    std::vector<std::string> arguments;
    if (c.argument != Argument::none) {
        arguments.push_back(name);
    }
    arguments.insert(arguments.end(), c.extra_arguments.begin(), c.extra_arguments.end());
    std::string trace_path = dir.file("trace.txt");
    Outcome run = run_bliptune(arguments, machine("max", trace_path));
    if (fifo_writer >= 0) {
        close(fifo_writer);
    }

    ASSERT_TRUE(run.exited) << run.describe();
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    uint32_t rate = rate_of(bytes);
    // The files' headers say 8-bit mono PCM: a rate above what the pulses fit is noted, when
    // the file is played; a refused file gets no note.
    if (c.expect == Expect::plays && bytes.size() >= header_size && rate > 18900) {
        EXPECT_EQ(run.err.rfind("bliptune: note: " + name + " is not 8-bit mono PCM", 0), 0u)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
        EXPECT_EQ(run.err, "");
    }

    std::string expected_out;
    switch (c.expect) {
    case Expect::usage:
        expected_out = usage_text;
        break;
    case Expect::cant_open:
        expected_out = "Error: Can't open " + name + "\n";
        break;
    case Expect::cant_read:
        expected_out = "Error: Can't read " + name + "\n";
        break;
    case Expect::cant_allocate:
        expected_out = "Error: Can't allocate RAM for sample\n";
        break;
    case Expect::too_large:
        expected_out = "Error: " + name + " is too large (65535 bytes at most)\n";
        break;
    case Expect::too_short:
        expected_out = "Error: " + name + " is too short (28 bytes at least)\n";
        break;
    case Expect::bad_rate:
        expected_out =
            report_line(name, bytes.size(), rate) + "Error: Sample rate must be 19 to 48000 hz\n";
        break;
    case Expect::plays: {
        std::string report = report_line(name, bytes.size(), rate);
        ASSERT_EQ(run.out.substr(0, report.size()), report);
        EXPECT_TRUE(check_counter_texts(run.out.substr(report.size()),
                                        static_cast<uint32_t>(bytes.size()), ""));
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(check_playback(trace, bytes, rate, "0"));
        return;
    }
    }
    EXPECT_EQ(run.out, expected_out);
    int status = c.expect == Expect::usage ? 0 : 255;
    EXPECT_EQ(run.status, status);
    EXPECT_TRUE(check_untouched(trace, status));
}

const Case cases[] = {
    {"Usage", Argument::none, nullptr, Expect::usage},
    {"SeveralArguments",
     Argument::file,
     [] { return sized(50); },
     Expect::plays,
     {"second.wav", "-x"}},
    {"MissingFile", Argument::missing, nullptr, Expect::cant_open},
    {"Directory", Argument::directory, nullptr, Expect::cant_open},
    {"Fifo", Argument::fifo, nullptr, Expect::cant_read},
    {"FifoWithoutWriter", Argument::fifo_without_writer, nullptr, Expect::cant_read},
    {"Device", Argument::device, nullptr, Expect::cant_read},
    {"Empty", Argument::file, [] { return sized(0); }, Expect::cant_allocate},
    {"OneByte", Argument::file, [] { return sized(1); }, Expect::too_short},
    {"Bytes27", Argument::file, [] { return sized(27); }, Expect::too_short},
    {"Bytes28HeaderOnly", Argument::file, [] { return sized(28); }, Expect::plays},
    {"Bytes44HeaderOnly", Argument::file, [] { return sized(44); }, Expect::plays},
    {"Bytes45OneSample", Argument::file, [] { return sized(45); }, Expect::plays},
    {"Tone", Argument::file, [] { return make_wave(8000, tone()); }, Expect::plays},
    {"Rate0", Argument::file, [] { return sized(100, 0); }, Expect::bad_rate},
    {"Rate18", Argument::file, [] { return sized(100, 18); }, Expect::bad_rate},
    {"Rate19", Argument::file, [] { return sized(60, 19); }, Expect::plays},
    {"Rate48000", Argument::file, [] { return sized(300, 48000); }, Expect::plays},
    {"Rate48001", Argument::file, [] { return sized(100, 48001); }, Expect::bad_rate},
    // The rate is all four bytes: a high byte set makes 8,000 Hz a rate far out of range.
    {"RateHighByte", Argument::file, [] { return sized(100, 0x01001f40); }, Expect::bad_rate},
    {"RateLargest", Argument::file, [] { return sized(100, 0xffffffff); }, Expect::bad_rate},
    {"Bytes65535", Argument::file, [] { return sized(65535); }, Expect::plays},
    {"Bytes65536", Argument::file, [] { return sized(65536); }, Expect::too_large},
};

INSTANTIATE_TEST_SUITE_P(Files, PlayerRun, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case> &info) { return info.param.name; });

// An unusable setting of the emulated machine stops the run before the player does anything.
struct SettingCase {
    const char *name;
    const char *variable;
    std::function<std::string(const TempDir &)> value;
};

void PrintTo(const SettingCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnusableSetting : public testing::TestWithParam<SettingCase>
{
};

TEST_P(UnusableSetting, NamesItAndEndsWithStatus2)
{
    const SettingCase &c = GetParam();
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    write_file(wave, sized(60));
    Settings settings = machine("max");
    std::erase_if(settings.environment,
                  [&](const auto &setting) { return setting.first == c.variable; });
    settings.environment.push_back({c.variable, c.value(dir)});
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.variable), std::string::npos) << run.err;
}

auto fixed(const char *text)
{
    return [text](const TempDir &) { return std::string(text); };
}

const SettingCase setting_cases[] = {
    {"SpeedZero", "BLIPTUNE_SPEED", fixed("0")},
    {"SpeedBelowOne", "BLIPTUNE_SPEED", fixed("0.5")},
    {"SpeedNegative", "BLIPTUNE_SPEED", fixed("-1")},
    {"SpeedWord", "BLIPTUNE_SPEED", fixed("abc")},
    {"SpeedTrailingText", "BLIPTUNE_SPEED", fixed("2x")},
    {"SpeedMaxUpperCase", "BLIPTUNE_SPEED", fixed("MAX")},
    {"SpeedNotANumber", "BLIPTUNE_SPEED", fixed("nan")},
    {"SpeedWithExponent", "BLIPTUNE_SPEED", fixed("1e15")},
    {"SpeedAboveTheBound", "BLIPTUNE_SPEED", fixed("1000.5")},
    // Both would round to the bound as a double.
    {"SpeedJustBelowOne", "BLIPTUNE_SPEED", fixed("0.99999999999999999999")},
    {"SpeedJustAboveTheBound", "BLIPTUNE_SPEED", fixed("1000.00000000000000000001")},
    {"SpeedWithSign", "BLIPTUNE_SPEED", fixed("+2")},
    {"SpeedWithBlank", "BLIPTUNE_SPEED", fixed(" 2")},
    {"SpeedHexadecimal", "BLIPTUNE_SPEED", fixed("0x10")},
    {"TraceInMissingDirectory", "BLIPTUNE_TRACE",
     [](const TempDir &dir) { return dir.file("no/such/dir/trace.txt"); }},
    {"TraceIsDirectory", "BLIPTUNE_TRACE", [](const TempDir &dir) { return dir.path().string(); }},
};

INSTANTIATE_TEST_SUITE_P(Settings, UnusableSetting, testing::ValuesIn(setting_cases),
                         [](const testing::TestParamInfo<SettingCase> &info) {
                             return info.param.name;
                         });

// What the header says, put into a file that make_wave wrote: fmt's fields at their canonical
// offsets.
struct HeaderSays {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 8;
};

std::vector<uint8_t> with_header(std::vector<uint8_t> bytes, const HeaderSays &says)
{
    auto put = [&](size_t at, uint32_t value, int length) {
        for (int i = 0; i < length; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    put(20, says.tag, 2);
    put(22, says.channels, 2);
    put(24, says.rate, 4);
    put(34, says.bits, 2);
    return bytes;
}

struct NoteCase {
    const char *name;
    std::function<std::vector<uint8_t>()> file;
    // What the note must say after the file's name and before ". It is played as it is";
    // "" for no note.
    const char *note;
};

// The file with `chunk` (its id, its size and its bytes) between fmt and data, as ffmpeg writes
// its LIST chunk, or at `at`.
std::vector<uint8_t> with_chunk(std::vector<uint8_t> wave, std::vector<uint8_t> chunk,
                                size_t at = 36)
{
    wave.insert(wave.begin() + static_cast<long>(at), chunk.begin(), chunk.end());
    return wave;
}

const std::vector<uint8_t> ffmpeg_list = {
    'L', 'I', 'S', 'T', 26,  0,   0,   0,   'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 14,
    0,   0,   0,   'L', 'a', 'v', 'f', '5', '8', '.', '7', '6', '.', '1', '0', '0', 0};

// A file that is played while its header says plainly that it is no 8-bit mono PCM file the
// player's pulses fit, or puts its sound elsewhere than at byte 44, gets one note on stderr,
// the sox line to convert it included. Anything less than plain (no RIFF WAVE, a header cut
// short) gets none, and so does a file the player refuses.
TEST(FormatNote, SaysWhatTheHeaderSays)
{
    const std::vector<uint8_t> samples = byte_ramp(200);
    const NoteCase cases[] = {
        {"16-bit stereo",
         [&] {
             return with_header(make_wave(8000, samples), {1, 2, 44100, 16});
         },
         "is not 8-bit mono PCM at 18900 Hz or less: its header says 16-bit stereo PCM at 44100 "
         "Hz"},
        {"a fast rate", [&] { return make_wave(22050, samples); },
         "is not 8-bit mono PCM at 18900 Hz or less: its header says 8-bit mono PCM at 22050 Hz"},
        {"A-law",
         [&] {
             return with_header(make_wave(8000, samples), {6, 1, 8000, 8});
         },
         "is not 8-bit mono PCM at 18900 Hz or less: its header says 8-bit mono A-law at 8000 Hz"},
        {"float",
         [&] {
             return with_header(make_wave(8000, samples), {3, 1, 8000, 32});
         },
         "is not 8-bit mono PCM at 18900 Hz or less: its header says 32-bit mono floating-point "
         "at 8000 Hz"},
        {"a LIST chunk before the data",
         [&] { return with_chunk(make_wave(8000, samples), ffmpeg_list); },
         "has 34 bytes of header after byte 44 (its LIST chunk), which are played as samples and "
         "heard as clicks"},
        {"stereo, and a LIST chunk",
         [&] {
             return with_chunk(with_header(make_wave(8000, samples), {1, 2, 8000, 8}), ffmpeg_list);
         },
         "is not 8-bit mono PCM at 18900 Hz or less: its header says 8-bit stereo PCM at 8000 Hz, "
         "and it has 34 bytes of header after byte 44 (its LIST chunk), which are played as "
         "samples and heard as clicks"},
        {"a longer fmt chunk and a fact chunk",
         [&] {
             std::vector<uint8_t> wave = make_wave(8000, samples);
             wave[16] = 18;  // fmt's size: two more bytes, of an empty extension
             wave.insert(wave.begin() + 36, {0, 0});
             return with_chunk(wave, {'f', 'a', 'c', 't', 4, 0, 0, 0, 200, 0, 0, 0}, 38);
         },
         "has 14 bytes of header after byte 44 (its fmt and fact chunks), which are played as "
         "samples and heard as clicks"},
        {"8-bit mono at 8000 Hz", [&] { return make_wave(8000, samples); }, ""},
        {"8-bit mono at 18900 Hz", [&] { return make_wave(18900, samples); }, ""},
        {"no RIFF mark",
         [&] {
             std::vector<uint8_t> wave = with_header(make_wave(8000, samples), {1, 2, 44100, 16});
             wave[3] = 'X';
             return wave;
         },
         ""},
        {"cut in the fmt chunk",
         [&] {
             std::vector<uint8_t> wave = with_header(make_wave(8000, samples), {1, 2, 44100, 16});
             wave.resize(30);
             return wave;
         },
         ""},
        // Refused, each after its own check: the note would tell of a sound that is not played.
        {"16-bit stereo, too large",
         [&] {
             return with_header(make_wave(44100, std::vector<uint8_t>(70000, 0x80)),
                                {1, 2, 44100, 16});
         },
         ""},
        {"a rate the player refuses",
         [&] { return with_chunk(make_wave(96000, samples), ffmpeg_list); }, ""},
    };
    for (const NoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string wave = dir.file("in put.wav");
        write_file(wave, c.file());
        Outcome run = run_bliptune({wave}, machine("max"));
        ASSERT_TRUE(run.exited) << run.describe();
        if (*c.note == '\0') {
            EXPECT_EQ(run.err, "");
            continue;
        }
        EXPECT_EQ(run.err, "bliptune: note: " + wave + " " + c.note +
                               ". It is played as it is; to hear its sound, convert it: sox '" +
                               wave + "' -r 8000 -c 1 -b 8 -e unsigned-integer out.wav trim 0 8\n");
    }
}

// The note is all that changes: the player's output, its status and what it does to the
// machine are those of the same bytes under a header that says nothing.
TEST(FormatNote, LeavesThePlayerAsItIs)
{
    TempDir dir;
    std::vector<uint8_t> stereo = with_header(make_wave(8000, byte_ramp(400)), {1, 2, 44100, 16});
    std::vector<uint8_t> unmarked = stereo;
    unmarked[3] = 'X';  // "RIFX": no WAV file to note
    std::vector<Outcome> runs;
    std::vector<Trace> traces;
    for (const auto &bytes : {stereo, unmarked}) {
        std::string wave = dir.file("sample.wav");
        std::string trace_path = dir.file("trace-" + std::to_string(runs.size()));
        write_file(wave, bytes);
        runs.push_back(run_bliptune({wave}, machine("max", trace_path)));
        ASSERT_TRUE(runs.back().exited) << runs.back().describe();
        traces.emplace_back();
        ASSERT_EQ(parse_trace(read_file(trace_path), traces.back()), "");
    }
    EXPECT_NE(runs[0].err.find("16-bit stereo PCM at 44100 Hz"), std::string::npos) << runs[0].err;
    EXPECT_EQ(runs[1].err, "");
    EXPECT_EQ(runs[0].status, 0);
    EXPECT_EQ(runs[1].status, 0);
    // Which positions the counter shows at max depends on when the host's timer signals fall
    // between the player's prints, run by run: each output is the report line and a rising
    // counter to the last position, the same for both.
    for (const Outcome &run : runs) {
        std::string report = report_line(dir.file("sample.wav"), stereo.size(), 44100);
        ASSERT_EQ(run.out.substr(0, report.size()), report);
        EXPECT_TRUE(check_counter_texts(run.out.substr(report.size()),
                                        static_cast<uint32_t>(stereo.size()), ""));
        EXPECT_TRUE(run.out.ends_with(std::to_string(stereo.size() - 1) + "\r")) << run.out;
    }
    EXPECT_TRUE(check_playback(traces[0], stereo, 44100, "0"));
    EXPECT_EQ(speed_independent_lines(traces[0]), speed_independent_lines(traces[1]));
}

// A variable set to nothing is a setting not made: the run plays as if it were not there, and
// no file is made for an empty file setting.
TEST(EmptySetting, CountsAsNotSet)
{
    for (const char *variable : {"BLIPTUNE_SPEED", "BLIPTUNE_TRACE", "BLIPTUNE_CAPTURE",
                                 "BLIPTUNE_AUDIO", "BLIPTUNE_SPEAKER"}) {
        SCOPED_TRACE(std::string(variable) + "=");
        TempDir dir;
        std::string wave = dir.file("sample.wav");
        std::vector<uint8_t> bytes = sized(60);
        write_file(wave, bytes);
        Settings settings = machine("max");
        std::erase_if(settings.environment,
                      [&](const auto &setting) { return setting.first == variable; });
        settings.environment.push_back({variable, ""});
        Outcome run = run_bliptune({wave}, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        std::string report = report_line(wave, bytes.size(), 8000);
        EXPECT_EQ(run.out.substr(0, report.size()), report);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << "a file was made beside the one played";
    }
}

// Emulated time does not depend on the host's: one file gives one trace at every speed, but
// for the interrupts between the last sample and the moment main notices the end.
TEST(Speeds, SameTraceAtEverySpeed)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    std::vector<uint8_t> bytes = make_wave(8000, byte_ramp(400));  // 50 ms of sound
    write_file(wave, bytes);
    std::vector<std::string> reference;
    for (const char *speed : {"max", "1", "7.5"}) {
        SCOPED_TRACE(std::string("BLIPTUNE_SPEED=") + speed);
        std::string trace_path = dir.file(std::string("trace-") + speed);
        Outcome run = run_bliptune({wave}, machine(speed, trace_path));
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, 0);
        Trace trace;
        ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
        EXPECT_TRUE(check_playback(trace, bytes, 8000, "0"));
        std::vector<std::string> lines = speed_independent_lines(trace);
        if (reference.empty()) {
            reference = lines;
        } else {
            EXPECT_EQ(lines, reference);
        }
    }
}

// Redirected, standard output goes out in 512-byte blocks; killed halfway, the player has
// written whole blocks only. A slow rate keeps the counter texts to one block in 120 ms.
TEST(Output, WholeBlocksOf512BytesWhenRedirected)
{
    TempDir dir;
    std::string wave = dir.file("slow.wav");
    write_file(wave, sized(65535, 1000));
    Settings settings = machine("1");
    settings.signal = SIGKILL;
    settings.stdout_to = Stdout::file;
    settings.stdout_file = dir.file("stdout");
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.signaled) << run.describe();
    std::string report = report_line(wave, 65535, 1000);
    EXPECT_EQ(run.out.substr(0, report.size()), report);
    EXPECT_EQ(run.out.size() % 512, 0u) << run.out.size() << " bytes written";
    EXPECT_LT(run.out.size(), 4096u) << "blocks larger than 512 bytes";
}

// On a terminal every print shows at once: the report line is there before any block fills.
TEST(Output, AtOnceOnATerminal)
{
    TempDir dir;
    std::string wave = dir.file("slow.wav");
    write_file(wave, sized(65535, 1000));
    Settings settings = machine("1");
    settings.signal = SIGKILL;
    settings.stdout_to = Stdout::terminal;
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.signaled) << run.describe();
    EXPECT_FALSE(run.out.empty());
    EXPECT_LT(run.out.size(), 512u);
    EXPECT_EQ(run.out.substr(0, 8), "Playing ");
}

// Output nobody reads does not stop playback: the prints fail and the player goes on.
TEST(Output, PlaysOnWhenNobodyReads)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    std::vector<uint8_t> bytes = sized(3000);
    write_file(wave, bytes);
    std::string trace_path = dir.file("trace.txt");
    Settings settings = machine("max", trace_path);
    settings.stdout_to = Stdout::closed_pipe;
    Outcome run = run_bliptune({wave}, settings);
    ASSERT_TRUE(run.exited) << run.describe();
    EXPECT_EQ(run.status, 0);
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_TRUE(check_playback(trace, bytes, 8000, "0"));
}

// A break during playback: the machine is put back, the counter line ended, and the process
// dies by the signal, so that the shell sees the break.
class Break : public testing::TestWithParam<int>
{
};

TEST_P(Break, RestoresThenDiesBySignal)
{
    int signal_number = GetParam();
    TempDir dir;
    std::string wave = dir.file("long.wav");
    std::vector<uint8_t> bytes = sized(65535);  // 8.2 s at 8 kHz
    write_file(wave, bytes);
    std::string trace_path = dir.file("trace.txt");
    Settings settings = machine("1", trace_path);
    settings.signal = signal_number;
    Outcome run = run_bliptune({wave}, settings);

    ASSERT_TRUE(run.signaled) << run.describe();
    EXPECT_EQ(run.signal, signal_number);
    EXPECT_EQ(run.err, "");
    std::string report = report_line(wave, bytes.size(), 8000);
    ASSERT_EQ(run.out.substr(0, report.size()), report);
    EXPECT_TRUE(check_counter_texts(run.out.substr(report.size()), 65535, "\n"));
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_TRUE(check_playback(trace, bytes, 8000, "signal:" + std::to_string(signal_number)));
    EXPECT_LT(counts_played(trace).size(), bytes.size() - 44) << "the break came too late";
}

// Whether the kernel shows the process waiting in write(2), here on a terminal that is full.
bool waits_in_write(pid_t pid)
{
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    if (where == "n_tty_write" || where == "wait_woken") {
        return true;
    }
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    syscall >> number;
    return number == std::to_string(SYS_write);
}

// Before the set-up a break has its usual effect: the process dies by it, having touched
// nothing. The player is held in its report line's print to a terminal that is full.
TEST_P(Break, BeforeTheSetUpEndsAtOnce)
{
    int signal_number = GetParam();
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    write_file(wave, sized(100));
    std::string trace_path = dir.file("trace.txt");
    Settings settings = machine("max", trace_path);
    settings.stdout_to = Stdout::held_terminal;
    settings.signal = signal_number;
    bool seen_waiting = false;
    settings.signal_when = [&](pid_t pid) { return seen_waiting = waits_in_write(pid); };
    settings.timeout = std::chrono::seconds(10);
    Outcome run = run_bliptune({wave}, settings);
    if (!seen_waiting) {
        GTEST_SKIP() << "/proc does not show where the player waits: " << run.describe();
    }
    ASSERT_TRUE(run.signaled) << run.describe();
    EXPECT_EQ(run.signal, signal_number);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(trace_path),
              exit_line(0, "signal:" + std::to_string(signal_number), 0) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, Break, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

// Any other signal that ends a process ends the player at once, with no restore: the trace
// still gets its last line, which shows the machine as the signal left it.
class EndingSignal : public testing::TestWithParam<int>
{
};

TEST_P(EndingSignal, EndsTheTraceWithTheMachineAsLeft)
{
    int signal_number = GetParam();
    TempDir dir;
    std::string wave = dir.file("long.wav");
    write_file(wave, sized(65535));
    std::string trace_path = dir.file("trace.txt");
    Settings settings = machine("1", trace_path);
    settings.signal = signal_number;
    Outcome run = run_bliptune({wave}, settings);

    ASSERT_TRUE(run.signaled) << run.describe();
    EXPECT_EQ(run.signal, signal_number);
    Trace trace;
    ASSERT_EQ(parse_trace(read_file(trace_path), trace), "");
    EXPECT_EQ(trace.exit.status, "signal:" + std::to_string(signal_number));
    EXPECT_EQ(trace.exit.vector8, "new_pit_isr");
    EXPECT_EQ(trace.exit.port61, 0x0fu);
    EXPECT_EQ(trace.exit.ticks, trace.interrupts.size());
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignal, testing::Values(SIGQUIT, SIGUSR1, SIGALRM),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace

}  // namespace e2e
