// What the emulated PC's host adds around the player, and only there: --help and --version,
// the notes it says when playback begins (the file's format, a silent speaker), and the line
// end a terminal gets after the counter. The player's own output stays as it wrote it.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/run_bliptune.h"
#include "support/wave_file.h"
#include "trace_checks.h"

namespace e2e
{
namespace
{

using namespace test_support;

std::vector<uint8_t> silence(size_t count)
{
    return std::vector<uint8_t>(count, 0x80);
}

Settings at(const std::string &speed)
{
    Settings settings;
    settings.environment = {{"BLIPTUNE_SPEED", speed}, {"BLIPTUNE_AUDIO", "none"}};
    return settings;
}

// Runs the player from `dir`, its output redirected as the shell's `redirection` says (e.g.
// "2>&1", so that the order of standard output and error is seen as a terminal shows it).
std::vector<std::string> from(const std::string &dir, const std::string &redirection = "")
{
    return {"sh", "-c", "cd \"$1\" && shift && exec \"$@\" " + redirection, "sh", dir};
}

// Whether `text` holds `pieces` in this order.
testing::AssertionResult holds_in_order(const std::string &text,
                                        const std::vector<std::string> &pieces)
{
    size_t at = 0;
    for (const std::string &piece : pieces) {
        at = text.find(piece, at);
        if (at == std::string::npos) {
            return testing::AssertionFailure() << "no \"" << piece << "\" in order in: " << text;
        }
        at += piece.size();
    }
    return testing::AssertionSuccess();
}

TEST(HostOptions, HelpAndVersionAnswerBeforeAnythingRuns)
{
    TempDir dir;
    write_wave(dir.file("--help"), 8000, silence(10));
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int status;
        std::string out_begins;
        std::vector<std::string> then;  // in this order; for a played file, the counter texts
        std::string err;
    };
    const std::vector<std::string> settings_and_manual = {
        "\n  BLIPTUNE_SPEED=",   "\n  BLIPTUNE_AUDIO=", "\n  BLIPTUNE_CAPTURE=",
        "\n  BLIPTUNE_SPEAKER=", "\n  BLIPTUNE_TRACE=", "\n\nThe manual: man "};
    const Case cases[] = {
        {"help", {"--help"}, 0, "Usage: bliptune FILE.wav\n", settings_and_manual, ""},
        {"help before a file",
         {"--help", "x.wav"},
         0,
         "Usage: bliptune FILE.wav\n",
         settings_and_manual,
         ""},
        {"version",
         {"--version"},
         0,
         "bliptune " BLIPTUNE_VERSION "\nCopyright (c) 2026 the bliptune developers\n",
         {"MIT"},
         ""},
        {"a file named --help", {"./--help"}, 0, report_line("./--help", 54, 8000), {}, ""},
        {"a file named --version, missing",
         {"./--version"},
         255,
         "Error: Can't open ./--version\n",
         {},
         ""},
        {"help into a full disk",
         {"--help"},
         2,
         "",
         {},
         "bliptune: the answer cannot be written to standard output: No space left on device\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = at("max");
        settings.wrapper = from(dir.path().string(), c.status == 2 ? ">/dev/full" : "");
        Outcome run = run_bliptune(c.arguments, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        ASSERT_EQ(run.out.substr(0, c.out_begins.size()), c.out_begins);
        std::string rest = run.out.substr(c.out_begins.size());
        if (c.out_begins.starts_with("Playing")) {
            EXPECT_TRUE(check_counter_texts(rest, 54, ""));
        } else if (c.out_begins.starts_with("Error")) {
            EXPECT_EQ(rest, "");
        } else {
            EXPECT_TRUE(holds_in_order(rest, c.then));
            EXPECT_TRUE(c.status == 2 ? run.out.empty() : run.out.ends_with('\n')) << run.out;
        }
    }
}

// With a sound card asked for and none to be had, the line that says so comes only when
// playback begins, after the report line and before the counter; a run that plays nothing
// says nothing of sound.
TEST(SilentSpeaker, SaidWhenPlaybackBeginsAndNotBefore)
{
    TempDir dir;
    write_wave(dir.file("short.wav"), 8000, silence(40));  // 5 ms
    write_wave(dir.file("fast.wav"), 50000, silence(40));
    const std::string said_begins =
        "bliptune: the speaker is silent: no sound device could be opened (";
    const std::string said_ends = "). To hear the sound later, capture it with "
                                  "BLIPTUNE_CAPTURE=FILE.wav; to play without this line, set "
                                  "BLIPTUNE_AUDIO=none\n";
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        const char *driver;
        std::string out;  // standard output and error together, as a terminal shows them
        bool plays;       // then the counter follows, with the terminal's line end
        bool said;        // and the sound line comes before it
    };
    const Case cases[] = {
        {"usage", {}, "nosuch", usage_text, false, false},
        {"a missing file",
         {"missing.wav"},
         "nosuch",
         "Error: Can't open missing.wav\n",
         false,
         false},
        {"a refused rate",
         {"fast.wav"},
         "nosuch",
         report_line("fast.wav", 84, 50000) + "Error: Sample rate must be 19 to 48000 hz\n",
         false,
         false},
        {"played", {"short.wav"}, "nosuch", report_line("short.wav", 84, 8000), true, true},
        {"played on SDL's dummy device",
         {"short.wav"},
         "dummy",
         report_line("short.wav", 84, 8000),
         true,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = at("1");
        std::erase_if(settings.environment,
                      [](const auto &setting) { return setting.first == "BLIPTUNE_AUDIO"; });
        settings.environment.push_back({"SDL_AUDIODRIVER", c.driver});
        settings.wrapper = from(dir.path().string(), "2>&1");
        settings.stdout_to = Stdout::terminal;
        Outcome run = run_bliptune(c.arguments, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.err, "");
        if (!c.plays) {
            EXPECT_EQ(run.out, c.out);
            continue;
        }
        ASSERT_EQ(run.out.substr(0, c.out.size()), c.out);
        std::string rest = run.out.substr(c.out.size());
        if (c.said) {
            size_t line_end = rest.find('\n');
            ASSERT_NE(line_end, std::string::npos) << rest;
            std::string line = rest.substr(0, line_end + 1);
            EXPECT_TRUE(line.starts_with(said_begins) && line.ends_with(said_ends)) << line;
            rest = rest.substr(line_end + 1);
        }
        EXPECT_TRUE(check_counter_texts(rest, 84, "\n"));
    }
}

// Output that cannot be written is said once, at the end, and the run fails; a file the player
// refuses keeps its own status. A reader that goes away is no such failure (Output's tests).
TEST(Terminal, OutputThatCannotBeWrittenIsSaid)
{
    TempDir dir;
    write_wave(dir.file("sample.wav"), 8000, silence(3000));
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"played", {"sample.wav"}, 2},
        {"usage", {}, 2},
        {"refused", {"missing.wav"}, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = at("max");
        settings.wrapper = from(dir.path().string(), ">/dev/full");
        Outcome run = run_bliptune(c.arguments, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err,
                  "bliptune: standard output could not be written in full: No space left on "
                  "device\n")
            << run.describe();
    }
}

// The note's sox line, pasted into a shell where the player ran, converts the file and does
// nothing else, whatever the file's name: no option taken from it, no command run, no input
// written over.
TEST(FormatNote, ItsSoxLineDoesWhatItSays)
{
    if (system("command -v sox >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sox is not installed (scripts/install-deps installs it)";
    }
    std::vector<uint8_t> sixteen_bit = make_wave(8000, silence(400));
    sixteen_bit[34] = 16;  // the header's bits per sample
    for (const char *name :
         {"plain.wav", "-loud.wav", "|touch PWNED", "it's a \"song\".wav", "out.wav", "a://b"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        std::filesystem::create_directory(dir.path() / "a:");
        write_file(dir.file(name), sixteen_bit);
        Settings settings = at("max");
        settings.wrapper = from(dir.path().string());
        Outcome run = run_bliptune({name}, settings);
        ASSERT_TRUE(run.exited) << run.describe();
        const std::string marker = "convert it: ";
        size_t at = run.err.find(marker);
        ASSERT_NE(at, std::string::npos) << run.err;
        std::string command = run.err.substr(at + marker.size());
        command.pop_back();  // the line end
        std::string quoted_dir = "'" + dir.path().string() + "'";
        ASSERT_EQ(system(("cd " + quoted_dir + " && " + command + " 2>/dev/null").c_str()), 0)
            << command;
        EXPECT_EQ(read_bytes(dir.file(name)), sixteen_bit) << command;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "PWNED")) << command;
        size_t made_ends = command.rfind(" trim 0 8");
        size_t made_begins = command.rfind(' ', made_ends - 1) + 1;
        std::string made = command.substr(made_begins, made_ends - made_begins);
        EXPECT_NE(made, name);
        std::vector<uint8_t> converted = read_bytes(dir.file(made));
        ASSERT_GE(converted.size(), 44u) << command;
        EXPECT_EQ(converted[34], 8) << "not the 8-bit file it promised: " << command;
    }
}

// On a terminal the counter's line is ended when the player is done, once; into a pipe or a
// file the output is the player's own, the counter's last carriage return last.
TEST(Terminal, TheCountersLineEndedThereAlone)
{
    TempDir dir;
    std::string wave = dir.file("sample.wav");
    std::string bare = dir.file("bare.wav");
    std::string long_wave = dir.file("long.wav");
    write_wave(wave, 8000, silence(300));
    write_wave(bare, 8000, {});
    write_wave(long_wave, 8000, silence(65000));
    struct Case {
        const char *name;
        std::string file;
        size_t size;
        Stdout to;
        int signal;
        const char *ending;  // after the counter texts
    };
    const Case cases[] = {
        {"played, terminal", wave, 344, Stdout::terminal, 0, "\n"},
        {"played, pipe", wave, 344, Stdout::pipe, 0, ""},
        {"a break, terminal", long_wave, 65044, Stdout::terminal, SIGINT, "\n"},
        {"a break, pipe", long_wave, 65044, Stdout::pipe, SIGINT, "\n"},
        {"no sample, terminal", bare, 44, Stdout::terminal, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Settings settings = at(c.signal != 0 ? "1" : "max");
        settings.stdout_to = c.to;
        settings.signal = c.signal;
        // Well after the start, when the break is the player's to take (an 8 s file).
        settings.signal_after = std::chrono::milliseconds(1000);
        Outcome run = run_bliptune({c.file}, settings);
        ASSERT_TRUE(c.signal != 0 ? run.signaled : run.exited) << run.describe();
        std::string report = report_line(c.file, c.size, 8000);
        ASSERT_EQ(run.out.substr(0, report.size()), report);
        EXPECT_TRUE(check_counter_texts(run.out.substr(report.size()),
                                        static_cast<uint32_t>(c.size), c.ending));
    }
    // The usage text ends its own line.
    Settings settings = at("max");
    settings.stdout_to = Stdout::terminal;
    Outcome run = run_bliptune({}, settings);
    EXPECT_EQ(run.out, usage_text);
}

}  // namespace
}  // namespace e2e
