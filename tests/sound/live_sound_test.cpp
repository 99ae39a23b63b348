// Live sound through a real sound server, the way a listener hears it: a server of our own in
// user space with a null sink, bliptune at speed 1 through SDL as an ordinary user, the sink's
// monitor recorded and matched with the capture. Runs alone (it loads every core) and takes
// about half a minute.
//
// The server is of the machine's kind: PipeWire (pipewire, wireplumber and pipewire-pulse) where
// dpkg has pipewire-pulse installed, else PulseAudio; the other kind where that one does not
// start. The run prints which it used. BLIPTUNE_TEST_SOUND_SERVER=pipewire or =pulseaudio takes
// that kind alone, e.g. to try the one that is not the machine's. Skipped, with the reason for
// each kind tried, where none starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

#include "live_sound.h"
#include "sound_support.h"
#include "support/wave_file.h"

namespace
{

// What a run in time keeps to. The trim follows the server's clock, a few ms at most over the
// file.
constexpr double most_unheard_ms = 10.0;
constexpr double most_drift_ms = 10.0;
constexpr double latest_start_ms = 100.0;
constexpr double most_sound_after_break_ms = 50.0;

// Whether a run heard in time what the player made: the figures that depend on this machine
// keeping a real-time promise to a sound server of our own, beside everything else it runs.
bool in_time(const live_sound::Run &run, bool to_the_end)
{
    if (!run.problem.empty() || !run.match.dropouts.empty()) {
        return false;
    }
    if (to_the_end) {
        return run.match.unheard_ms < most_unheard_ms &&
               std::fabs(run.match.widest_drift_ms) < most_drift_ms;
    }
    return run.start_latency_ms > 0.0 && run.start_latency_ms < latest_start_ms &&
           run.silence_after_ms < most_sound_after_break_ms;
}

// 65,535 bytes at 8 kHz: the longest file, 8.2 s. Much noise on the tone, so that no stretch
// of it looks like another.
class LiveSound : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        server = new live_sound::Server;
        if (server->running()) {
            std::printf("sound server: %s\n", server->name().c_str());
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(server->setting_problem(), "");
        if (!server->running()) {
            GTEST_SKIP() << "no sound server to play into: " << server->why();
        }
    }
    live_sound::Run play(bool loaded, int break_after_ms, int stop_after_ms = 0,
                         int stop_for_ms = 0)
    {
        live_sound::Run run =
            live_sound::run(*server, {live_sound::built_player(), live_sound::longest_file(),
                                      loaded, break_after_ms, stop_after_ms, stop_for_ms});
        std::printf("%s%s%s: %s\n", loaded ? "loaded" : "idle", break_after_ms > 0 ? ", break" : "",
                    stop_after_ms > 0 ? ", stopped" : "", live_sound::describe(run).c_str());
        return run;
    }
    // The machines these tests run on are shared: another tenant can take the processors for
    // longer than any cushion, and a run is then no judge of the player. A run that is not in
    // time is tried again, twice at most, every figure printed; a player that is late every
    // time fails. The exit status is the player's alone and is judged on every run. How often
    // runs are in time is the benchmark's figure.
    live_sound::Run play_until_in_time(bool loaded, int break_after_ms)
    {
        live_sound::Run run;
        for (int attempt = 1; attempt <= 3; attempt++) {
            run = play(loaded, break_after_ms);
            if (run.problem.empty()) {
                if (break_after_ms > 0) {
                    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT)
                        << run.err;
                } else {
                    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
                }
            }
            if (in_time(run, break_after_ms == 0)) {
                break;
            }
        }
        return run;
    }
    static live_sound::Server *server;
};
live_sound::Server *LiveSound::server = nullptr;

// Every sample of the capture is heard, in order, and the delay does not grow: idle and with
// every core busy.
TEST_F(LiveSound, TheWholeFileWithoutADropout)
{
    for (bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "every core busy" : "idle");
        live_sound::Run run = play_until_in_time(loaded, 0);
        ASSERT_EQ(run.problem, "") << run.err;
        EXPECT_EQ(run.match.dropouts.size(), 0u) << live_sound::describe(run);
        EXPECT_LT(run.match.unheard_ms, most_unheard_ms);
        EXPECT_LT(std::fabs(run.match.widest_drift_ms), most_drift_ms);
    }
}

// A break 3 s in, with every core busy: the sound began within 100 ms of the machine's first
// port write, and it ends within 50 ms of the break.
TEST_F(LiveSound, StartsSoonAndStopsAtABreak)
{
    live_sound::Run run = play_until_in_time(true, 3000);
    ASSERT_EQ(run.problem, "") << run.err;
    EXPECT_EQ(run.match.dropouts.size(), 0u) << live_sound::describe(run);
    EXPECT_GT(run.start_latency_ms, 0.0);
    EXPECT_LT(run.start_latency_ms, latest_start_ms);
    EXPECT_LT(run.silence_after_ms, most_sound_after_break_ms);
}

// A sound server that stops answering (stopped with SIGSTOP) before the start or in the middle
// of the run: the machine waits for it a few seconds at most, says so in one line, and plays
// on; the capture is whole and the run ends with 0. A break while it waits for the server ends
// the run at once.
TEST_F(LiveSound, AServerThatStopsAnsweringHoldsNothingUp)
{
    struct Case {
        const char *name;
        int server_stop_at_ms;
        int break_after_ms;
        const char *said;
        double longest_s;  // the file's 8.2 s and the bound, with room for a loaded machine
    };
    const Case cases[] = {
        {"stopped before the start", 0, 0, "the sound server did not answer", 8.2 + 3 + 2},
        {"stopped in the middle", 3000, 0, "the sound device stopped taking sound", 8.2 + 2 + 2},
        {"a break while it waits", 0, 1000, "", 1.5},
    };
    // The capture of an undisturbed run, made at full speed without a sound device.
    test_support::TempDir dir;
    std::string wav = dir.file("play.wav");
    std::string reference = dir.file("reference.wav");
    test_support::write_file(wav, live_sound::longest_file());
    std::string command = "BLIPTUNE_SPEED=max BLIPTUNE_AUDIO=none BLIPTUNE_CAPTURE='" + reference +
                          "' '" + live_sound::built_player() + "' '" + wav + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::vector<int16_t> undisturbed = sound_test::read_capture(reference).samples;
    ASSERT_FALSE(undisturbed.empty());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        live_sound::RunSettings settings{live_sound::built_player(), live_sound::longest_file()};
        settings.server_stop_at_ms = c.server_stop_at_ms;
        settings.break_after_ms = c.break_after_ms;
        live_sound::Run run = live_sound::run(*server, settings);
        std::printf("%s: %.2f s\n", c.name, run.took_s);
        ASSERT_EQ(run.problem, "") << run.err;
        EXPECT_LT(run.took_s, c.longest_s) << run.err;
        EXPECT_TRUE(run.capture_whole);
        if (c.break_after_ms > 0) {
            EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGINT) << run.err;
            continue;
        }
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.capture == undisturbed) << "the capture is not the undisturbed run's";
    }
}

// A sound server that goes away in the middle of the run (killed): said in one line, and the
// run plays on to its end, its capture whole, with 0.
TEST(LiveSoundServer, ThatGoesAwayIsSaid)
{
    live_sound::Server own;  // of this test's own: it does not outlive the test
    ASSERT_EQ(own.setting_problem(), "");
    if (!own.running()) {
        GTEST_SKIP() << "no sound server to play into: " << own.why();
    }
    live_sound::RunSettings settings{live_sound::built_player(), live_sound::longest_file()};
    settings.server_kill_at_ms = 3000;
    live_sound::Run run = live_sound::run(own, settings);
    ASSERT_EQ(run.problem, "") << run.err;
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_NE(run.err.find("the sound device stopped taking sound"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(run.capture_whole);
    EXPECT_LT(run.took_s, 8.2 + 2 + 2) << run.err;
}

}  // namespace
