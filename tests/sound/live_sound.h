// Live sound as a listener hears it: a sound server of our own in user space with a null sink,
// the built bliptune playing into it through SDL's PulseAudio client at speed 1 as an ordinary
// user, the sink's monitor recorded, and the recording matched against the capture of the same
// run. Shared by the live-sound test and its benchmarks.
//
// The server is the machine's kind: PipeWire's (pipewire, wireplumber and pipewire-pulse)
// where dpkg has pipewire-pulse installed, else PulseAudio's; the other kind where that one
// does not start. BLIPTUNE_TEST_SOUND_SERVER=pipewire or =pulseaudio takes that kind alone.
// Either is recorded with parec, through its PulseAudio protocol.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace live_sound
{

// --- matching what was heard against the capture ------------------------------------------

struct Dropout {
    double at_ms = 0;      // in the capture
    double length_ms = 0;  // how much of the capture did not come out as it should
    double delay_ms = 0;   // how much later the sound went on afterwards
};

struct Match {
    bool found = false;  // the capture's start was found in the recording
    size_t start = 0;    // the recording's sample that plays the capture's first
    std::vector<Dropout> dropouts;
    double drift_ms = 0;          // the delay at the end less the delay at the start
    double widest_drift_ms = 0;   // the largest such difference on the way
    double matched_fraction = 0;  // of the capture's sounding blocks
    double unheard_ms = 0;        // the capture's end that never came (cut short by a break)
    size_t last_block = 0;        // the capture's last block that was heard ...
    long last_lag = 0;            // ... this many samples later in the recording
};

// Follows `capture` through `heard` (both 48 kHz) in blocks of 5 ms: each block is looked for
// within a sample or two of where the last one was found (a trimmed rate moves it slowly);
// one that is not there begins a dropout, which ends where the capture is found again.
Match match(const std::vector<int16_t> &capture, const std::vector<int16_t> &heard);

// --- the sound server ----------------------------------------------------------------------

// Who plays: when the tests run as root, the unprivileged user `nobody`; else the user
// running them.
struct User {
    unsigned uid = 0;
    unsigned gid = 0;
    bool switch_to = false;
};

// The file the live runs play: the longest the player takes, a 440 Hz tone with noise at
// 8 kHz (8.2 s).
std::vector<uint8_t> longest_file();

class Server
{
  public:
    // Starts a sound server with a null sink `live` at 48 kHz mono in a directory of its own
    // (see the top of this file for which). When none starts, why() says why, for each kind
    // tried (the live tests are then skipped with that reason); a BLIPTUNE_TEST_SOUND_SERVER
    // that names no kind is setting_problem() instead.
    Server();
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    bool running() const { return !pids_.empty() && why_.empty(); }
    // SIGSTOP, or SIGCONT, to the server: a server that stops answering.
    void pause(bool stopped) const;
    // SIGKILL to the server: a server that goes away (reaped when this ends).
    void kill_now() const;
    const std::string &why() const { return why_; }
    const std::string &setting_problem() const { return setting_problem_; }
    // What runs, e.g. "PulseAudio (pulseaudio)"; "" when nothing does.
    const std::string &name() const { return name_; }
    const std::string &dir() const { return dir_; }
    const std::vector<int> &pids() const { return pids_; }
    const User &user() const { return user_; }
    // The environment that points a client at this server.
    std::vector<std::string> client_environment() const;

  private:
    std::string make_dir(const std::string &name);
    std::string wait_for_socket(int pid, const std::string &socket, const std::string &log,
                                const std::string &name);
    std::string start_pulseaudio();  // "" when it runs, else why not
    std::string start_pipewire();
    void stop();  // ends and reaps every process of the server

    test_support::TempDir temp_;
    std::string dir_;
    std::string socket_;  // the PulseAudio protocol's
    User user_;
    std::vector<int> pids_;  // the server's processes, in the order they started
    std::string name_;
    bool sleeps_when_idle_ = false;  // its null sink, in blocks of 2 s
    std::string why_;
    std::string setting_problem_;
};

// --- one run -------------------------------------------------------------------------------

struct RunSettings {
    std::string player;        // the bliptune to run
    std::vector<uint8_t> wav;  // the file it plays
    bool loaded = false;       // every core busy meanwhile
    int break_after_ms = 0;    // SIGINT this long after the start; 0: play to the end
    int stop_after_ms = 0;     // SIGSTOP this long after the start (0: none), ...
    int stop_for_ms = 0;       // ... and SIGCONT this much later
    // The sound server stopped with SIGSTOP this long after the player's start (0: before
    // it), until the player has ended; -1: never. The sound is then not judged.
    int server_stop_at_ms = -1;
    // The sound server killed this long after the player's start (-1: never). The sound is
    // then not judged.
    int server_kill_at_ms = -1;
};

struct Run {
    std::string problem;         // why the run could not be judged, or ""
    int status = -1;             // the player's wait status
    std::string err;             // its standard error
    double took_s = 0;           // from the player's start to its end
    bool capture_whole = false;  // a valid capture whose header counts the whole file
    std::vector<int16_t> capture;
    std::vector<int16_t> heard;  // the monitor, from before the player's start
    Match match;
    // Host times in seconds on one clock.
    double heard_origin = 0;   // when the monitor's sample 0 was played
    double break_sent = -1;    // when SIGINT went to the player
    uint64_t break_clock = 0;  // the emulated clock of the player's restore after it
    // Derived: milliseconds.
    double start_latency_ms = -1;   // machine's first port write to the sound of it
    double silence_after_ms = -1;   // break to the last sound
    double delay_at_break_ms = -1;  // how far the last sound heard was behind the machine
    double worst_stall_ms = 0;      // the longest a sleeping thread beside the player woke late
};

Run run(const Server &server, const RunSettings &settings);

// What a run at speed 1 into the server costs, without a capture or a trace: the player's
// wait status, its wall time and its CPU time (user and system, all its threads).
struct Cost {
    int status = -1;
    double wall_s = 0;
    double cpu_s = 0;
    // Wake-ups (voluntary context switches) per second of the run, of the player's threads by
    // name ("bliptune" is main, the machine's own thread) and of the sound server's processes
    // together, and the server's CPU time over the run.
    std::map<std::string, double> wakeups;
    // The share of a core of each of the player's threads, by name, as far as the last look
    // at it while it ran (a thread that ended between looks counts what it had then).
    std::map<std::string, double> shares;
    double server_wakeups = 0;
    double server_cpu_s = 0;
};
// `environment` (NAME=VALUE) goes on top of the server's and BLIPTUNE_SPEED=1 (where it sets
// no BLIPTUNE_SPEED of its own).
Cost play_into(const Server &server, const std::string &player, const std::vector<uint8_t> &wav,
               const std::vector<std::string> &environment);

// A line of figures for the run.
std::string describe(const Run &run);

// The bliptune that the build made.
std::string built_player();

}  // namespace live_sound
