// BLIPTUNE.ZIP as a DOS user gets it: the files it holds and their names, text files that a
// DOS screen shows as they are, the licence, a guide that says all its source says and nothing
// of the Linux side, and its player playing its example in DOSBox.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>

#include "../dos/dosbox_session.h"
#include "support/files.h"

#ifndef BLIPTUNE_ZIP_FILE
#error "BLIPTUNE_ZIP_FILE must name the built BLIPTUNE.ZIP"
#endif

namespace
{
namespace fs = std::filesystem;
using test_support::TempDir;

const std::string zip_file = BLIPTUNE_ZIP_FILE;
const std::string source_dir = BLIPTUNE_SOURCE_DIR;

std::string output_of(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, got);
    }
    pclose(pipe);
    return out;
}

std::string quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Unpacks the ZIP into `directory`; false if unzip fails.
bool unpack(const fs::path &directory)
{
    return std::system(
               ("unzip -o -q " + quoted(zip_file) + " -d " + quoted(directory.string())).c_str()) ==
           0;
}

TEST(DosZip, HoldsThePlayerItsGuideAnExampleTheLicenceAndADescriptionUnderDosNames)
{
    std::stringstream names(output_of("unzip -Z1 " + quoted(zip_file)));
    std::set<std::string> held;
    for (std::string name; std::getline(names, name);) {
        held.insert(name);
    }
    EXPECT_EQ(held, (std::set<std::string>{"BLIPTUNE.EXE", "BLIPTUNE.TXT", "SOUND.WAV",
                                           "LICENSE.TXT", "FILE_ID.DIZ"}));

    TempDir unpacked;
    ASSERT_TRUE(unpack(unpacked.path()));
    EXPECT_EQ(test_support::read_file(unpacked.file("BLIPTUNE.EXE")),
              test_support::read_file(BLIPTUNE_BUILT_DOS_EXE));
    EXPECT_EQ(test_support::read_file(unpacked.file("SOUND.WAV")),
              test_support::read_file(source_dir + "/examples/example.wav"));
    std::string licence = test_support::read_file(source_dir + "/LICENSE");
    ASSERT_NE(licence.find("Copyright (c) 2026 the bliptune developers"), std::string::npos);
    std::string crlf;
    for (char c : licence) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(test_support::read_file(unpacked.file("LICENSE.TXT")), crlf);
}

struct TextRule {
    const char *name;
    size_t max_lines;    // 0: any number
    size_t max_columns;  // the console wraps a line that fills all 80 columns
};

TEST(DosZip, TextFilesAreAsciiInCrLfLinesThatFitTheScreen)
{
    TempDir unpacked;
    ASSERT_TRUE(unpack(unpacked.path()));
    for (const TextRule &rule : {TextRule{"BLIPTUNE.TXT", 0, 79}, TextRule{"LICENSE.TXT", 0, 79},
                                 TextRule{"FILE_ID.DIZ", 10, 45}}) {
        SCOPED_TRACE(rule.name);
        std::string text = test_support::read_file(unpacked.file(rule.name));
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line has no CR LF";
        size_t lines = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find("\r\n", at);
            std::string line = text.substr(at, end - at);
            ++lines;
            EXPECT_LE(line.size(), rule.max_columns) << "line " << lines << ": " << line;
            for (char c : line) {
                ASSERT_TRUE(c >= ' ' && c <= '~')
                    << "line " << lines << " holds byte " << (int)(unsigned char)c << ": " << line;
            }
            at = end == std::string::npos ? text.size() : end + 2;
        }
        if (rule.max_lines != 0) {
            EXPECT_LE(lines, rule.max_lines);
        }
    }
}

// The words of a text, counted; rules of dashes or equals signs (headings, tables) left out.
std::map<std::string, int> words(const std::string &text)
{
    std::map<std::string, int> counts;
    std::stringstream in(text);
    for (std::string word; in >> word;) {
        if (word.find_first_not_of("-=") != std::string::npos) {
            ++counts[word];
        }
    }
    return counts;
}

TEST(DosZip, GuideHoldsEveryWordOfItsSource)
{
    // The guide's source as pandoc reads it, without the guide's layout for the screen: its
    // tables and ASCII spelling must lose nothing.
    std::map<std::string, int> said = words(output_of(
        "pandoc --from gfm --to plain --wrap=none " +
        quoted(source_dir + "/packaging/dos-guide.md") + " | iconv -f UTF-8 -t ASCII//TRANSLIT"));
    ASSERT_FALSE(said.empty()) << "pandoc gave nothing";

    TempDir work;
    ASSERT_TRUE(unpack(work.path()));
    std::map<std::string, int> guide = words(test_support::read_file(work.file("BLIPTUNE.TXT")));
    for (const auto &[word, times] : said) {
        if (word.find("@VERSION@") == std::string::npos) {
            EXPECT_GE(guide[word], times) << "\"" << word << "\"";
        }
    }
}

// What a DOS user needs to know is there, and what only the Linux side needs is not. (The
// player's messages are checked in every document by the install test.)
TEST(DosZip, GuideSpeaksToDosUsers)
{
    TempDir work;
    ASSERT_TRUE(unpack(work.path()));
    std::string guide = test_support::read_file(work.file("BLIPTUNE.TXT"));
    for (const char *said : {"386", "MS-DOS 3.1", "KB of free conventional memory", "sox",
                             "ERRORLEVEL", "Ctrl-C", "TIME", "MIT licence", "LICENSE.TXT"}) {
        EXPECT_NE(guide.find(said), std::string::npos)
            << "the guide does not say \"" << said << "\"";
    }
    for (const char *unsaid : {"build/", "cmake", "ctest", "scripts/", "benchmark", "emulated",
                               "BLIPTUNE_", "Linux build", "dosbox_"}) {
        EXPECT_EQ(guide.find(unsaid), std::string::npos) << "the guide says \"" << unsaid << "\"";
    }
}

TEST(DosZip, ItsPlayerPlaysItsExampleInDosBox)
{
    dosbox::Tools tools = dosbox::Tools::find();
    if (tools.dosbox.empty()) {
        GTEST_SKIP() << "DOSBox is not installed (scripts/install-deps installs it)";
    }
    dosbox::Session session(tools);
    ASSERT_TRUE(unpack(session.drive()));
    session.command("BLIPTUNE SOUND.WAV >OUT.TXT");
    session.exit_status("STATUS.TXT");
    dosbox::Outcome outcome = session.run({});
    ASSERT_TRUE(outcome.finished) << "DOSBox did not run to the end:\n" << outcome.log;

    std::string wave = test_support::read_file((session.drive() / "SOUND.WAV").string());
    ASSERT_GE(wave.size(), 28u);
    uint32_t rate = 0;
    for (int i = 3; i >= 0; --i) {
        rate = rate << 8 | (uint8_t)wave[24 + i];
    }
    std::string report = "Playing SOUND.WAV (" + std::to_string(wave.size()) + " bytes, " +
                         std::to_string(rate) + " hz)\r\n";
    std::string out = dosbox::read_file(session.drive() / "OUT.TXT");
    EXPECT_EQ(out.substr(0, report.size()), report);
    std::string status = dosbox::read_file(session.drive() / "STATUS.TXT");
    ASSERT_FALSE(status.empty()) << "no ERRORLEVEL; DOSBox's log:\n" << outcome.log;
    EXPECT_EQ(std::atoi(status.c_str()), 0);
}

}  // namespace
