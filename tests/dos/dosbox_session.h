// One DOSBox run of a batch of DOS commands, headless, for the DOS tests and the rate
// benchmark.
//
// The session's drive C: is a fresh host directory holding BLIPTUNE.EXE, PROBE.EXE, HEAVY.EXE,
// TEMPO.EXE, the files a test writes and RUN.BAT, which the generated configuration CALLs from
// its autoexec (so that the final EXIT runs even if the batch ends early). Each command's
// standard output goes to a file on C:, and exit_status() writes the ERRORLEVEL after it to
// another.
#pragma once

#include "support/files.h"
#include "support/wave_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dosbox
{

// The programs the session needs, "" where one is not installed.
struct Tools {
    std::string dosbox, xvfb, xdotool;
    static Tools find();
};

// Whole files and WAV files, as every test makes and reads them.
using test_support::make_wave;
using test_support::read_file;
using test_support::write_file;

// 8-bit samples of a sine of `hz` at `rate`, centred on 128.
std::vector<uint8_t> sine(double hz, uint32_t rate, size_t count);

// The tone that the rate tests play: 1,000 Hz, or a quarter of the rate where that is lower, so
// that the pitch heard is the file's own.
double tone_hz(uint32_t rate);

// The rate that a file of `rate` plays at: the timer's divisor, pit_input_hz / rate, is whole.
double played_rate(uint32_t rate);

// The BIOS time of day as "PROBE clock" prints it: "ticks N midnight F".
struct ProbeClock {
    unsigned long ticks = 0, midnight = 0;
    bool read = false;  // the file held that line
};
ProbeClock read_probe_clock(const std::filesystem::path &path);

// A capture's left channel; `rate` gets its sample rate. Empty if it cannot be read.
std::vector<double> left_channel(const std::filesystem::path &path, int &rate);

// The sounds in a capture, in samples: runs of 10 ms blocks louder than a quarter of the
// loudest one, apart from each other by at least 50 ms of quieter blocks.
struct Span {
    size_t first, end;
};
std::vector<Span> sounds(const std::vector<double> &samples, int rate);

// The strongest frequency within 10 % of `near` in the middle 80 % of the span, to 0.05 %.
double pitch(const std::vector<double> &samples, Span span, int rate, double near);

struct Options {
    std::string cycles = "fixed 20000";
    // Xvfb, and DOSBox's audio capture started with Ctrl+F6; once it runs, GO.TXT appears on
    // C:, for "PROBE until GO.TXT".
    bool capture_audio = false;
    std::chrono::seconds hang_limit{120};
};

struct Outcome {
    bool finished = false;          // DOSBox ended by itself before the hang limit
    int status = -1;                // DOSBox's own exit status
    std::string log;                // its standard output and error
    std::filesystem::path capture;  // the WAV it captured, "" if none
};

class Session
{
  public:
    explicit Session(const Tools &tools);
    ~Session();  // removes the drive unless keep() was called
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    std::filesystem::path drive() const { return drive_; }
    void add(const std::string &name, const std::vector<uint8_t> &bytes);
    void command(const std::string &line);  // a line of RUN.BAT
    // A line of RUN.BAT that writes the ERRORLEVEL in decimal to `file` on C:.
    void exit_status(const std::string &file);

    Outcome run(const Options &options);
    void keep() { keep_ = true; }

  private:
    Tools tools_;
    std::filesystem::path root_, drive_;
    std::string batch_;
    bool keep_ = false;
};

}  // namespace dosbox
