#include "live_sound.h"
#include "support/process.h"
#include "support/wave_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sound_support.h"

namespace live_sound
{

std::vector<uint8_t> longest_file()
{
    return test_support::make_wave(8000,
                                   sound_test::tone_with_noise(8000, 65491 / 8000.0, 440, 0.3));
}

namespace
{

constexpr double rate = 48000;
constexpr double pit_hz = test_support::pit_input_hz;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// --- matching ------------------------------------------------------------------------------

double correlation(const double *a, const double *b, size_t n)
{
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < n; i++) {
        ab += a[i] * b[i];
        aa += a[i] * a[i];
        bb += b[i] * b[i];
    }
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The best lag in [from, to] for capture[k, k + n) against heard[k + lag, ...).
struct Found {
    long lag = 0;
    double rho = -1;
};
Found best_lag(const std::vector<double> &c, const std::vector<double> &h, size_t k, size_t n,
               long from, long to)
{
    Found found;
    for (long lag = from; lag <= to; lag++) {
        long at = static_cast<long>(k) + lag;
        if (at < 0 || static_cast<size_t>(at) + n > h.size()) {
            continue;
        }
        double rho = correlation(c.data() + k, h.data() + at, n);
        if (rho > found.rho) {
            found = {lag, rho};
        }
    }
    return found;
}

// --- processes -----------------------------------------------------------------------------

// The words that run what follows them as `user`: none where the tests run as that user.
std::vector<std::string> as_user(const User &user)
{
    if (!user.switch_to) {
        return {};
    }
    return {test_support::find_on_path("setpriv"), "--reuid=" + std::to_string(user.uid),
            "--regid=" + std::to_string(user.gid), "--clear-groups", "--"};
}

// Starts `command` as `user`, with exactly `environment`, its stdout and stderr on the given
// descriptors (-1: /dev/null), under SCHED_FIFO at `realtime_priority` where that is not 0.
// Returns the process id, or -1.
pid_t spawn(const User &user, std::vector<std::string> command,
            std::vector<std::string> environment, int out, int err, int realtime_priority = 0)
{
    std::vector<std::string> prefix = as_user(user);
    command.insert(command.begin(), prefix.begin(), prefix.end());
    const char *path = getenv("PATH");
    environment.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (err >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char *> argv = test_support::c_strings(command);
    std::vector<char *> envp = test_support::c_strings(environment);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A shell without job control starts a background job with SIGINT ignored, and what is
    // ignored stays so through exec: the player would not take the runs' break.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    short flags = POSIX_SPAWN_SETSIGDEF;
    if (realtime_priority > 0) {
        sched_param priority{};
        priority.sched_priority = realtime_priority;
        flags |= POSIX_SPAWN_SETSCHEDULER;
        posix_spawnattr_setschedpolicy(&attributes, SCHED_FIFO);
        posix_spawnattr_setschedparam(&attributes, &priority);
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Waits for `pid` up to `seconds`; then kills it. Returns the wait status, or -1 on timeout.
int wait_for(pid_t pid, double seconds)
{
    double deadline = now_s() + seconds;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (now_s() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(5000);
    }
}

void give_to(const User &user, const std::string &path)
{
    if (user.switch_to && chown(path.c_str(), user.uid, user.gid) != 0) {
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
    }
}

std::string tail_of(const std::string &text, size_t lines)
{
    size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        at = text.rfind('\n', at - 1);
        if (at == std::string::npos) {
            return text;
        }
    }
    return text.substr(at);
}

// The monitor of the null sink, read by parec as it comes, each read stamped with the time.
// PipeWire's pw-record would do without pulseaudio-utils, but through PipeWire's PulseAudio
// server the recording waits in the server for a recorder that gets the processor late, and
// its reads come within a few milliseconds of the sound: pw-record's came some 20 ms later and
// lost sound with every core busy.
class Recorder
{
  public:
    Recorder(const Server &server)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return;
        }
        pid_ =
            spawn(server.user(),
                  {test_support::find_on_path("parec"), "--device=live.monitor", "--format=s16le",
                   "--rate=48000", "--channels=1", "--latency-msec=5", "--raw"},
                  server.client_environment(), ends[1], -1);
        close(ends[1]);
        read_end_ = ends[0];
        if (pid_ > 0) {
            reader_ = std::thread([this] { read(); });
        }
    }
    ~Recorder() { stop(); }

    // True once the first sound (silence included) has come.
    bool wait_for_data(double seconds)
    {
        double deadline = now_s() + seconds;
        while (now_s() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (!samples_.empty()) {
                    return true;
                }
            }
            usleep(10000);
        }
        return false;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for(pid_, 3);
            pid_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (read_end_ >= 0) {
            close(read_end_);
            read_end_ = -1;
        }
    }

    std::vector<int16_t> samples() const
    {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // When sample 0 was played, at the latest: every sample was played before it was read.
    double origin() const { return origin_; }

  private:
    void read()
    {
        std::vector<uint8_t> buffer(65536);
        std::vector<uint8_t> odd;
        for (;;) {
            ssize_t got = ::read(read_end_, buffer.data(), buffer.size());
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                return;
            }
            double at = now_s();
            odd.insert(odd.end(), buffer.begin(), buffer.begin() + got);
            size_t whole = odd.size() / 2;
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < whole; i++) {
                samples_.push_back(static_cast<int16_t>(odd[2 * i] | odd[2 * i + 1] << 8));
            }
            odd.erase(odd.begin(), odd.begin() + static_cast<long>(whole * 2));
            origin_ = std::min(origin_, at - static_cast<double>(samples_.size()) / rate);
        }
    }

    pid_t pid_ = -1;
    int read_end_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;
    double origin_ = 1e300;
};

// Every core busy with a plain loop, for as long as it lives.
class Load
{
  public:
    explicit Load(bool on)
    {
        unsigned cores = 0;
        cpu_set_t usable;
        if (on && sched_getaffinity(0, sizeof usable, &usable) == 0) {
            cores = static_cast<unsigned>(std::max(1, CPU_COUNT(&usable)));
        }
        for (unsigned i = 0; i < cores; i++) {
            threads_.emplace_back([this] {
                volatile uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    spin = spin + 1;
                }
            });
        }
    }
    ~Load()
    {
        stop_ = true;
        for (auto &thread : threads_) {
            thread.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// How long this machine kept a thread of ours waiting past a 1 ms sleep, at worst, for as long
// as it lives: a stall that no program could ride out (a virtual machine's host that takes its
// processors away, say), seen from beside the player.
class StallWatch
{
  public:
    StallWatch()
    {
        thread_ = std::thread([this] {
            double last = now_s();
            while (!stop_.load(std::memory_order_relaxed)) {
                usleep(1000);
                double at = now_s();
                worst_ = std::max(worst_, at - last - 0.001);
                last = at;
            }
        });
    }
    // Stops the watch; the worst stall in milliseconds.
    double worst_ms()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        return worst_ * 1000;
    }
    ~StallWatch() { worst_ms(); }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
    double worst_ = 0;
};

uint64_t last_clock(const std::string &trace)
{
    size_t end = trace.find_last_not_of('\n');
    if (end == std::string::npos) {
        return 0;
    }
    size_t start = trace.rfind('\n', end);
    start = start == std::string::npos ? 0 : start + 1;
    return std::strtoull(trace.c_str() + start, nullptr, 10);
}

}  // namespace

Match match(const std::vector<int16_t> &capture, const std::vector<int16_t> &heard)
{
    Match result;
    // Below the PWM carrier: a fraction of a sample between the two costs nothing there.
    std::vector<double> c = sound_test::band(sound_test::to_double(capture), 100, 3500);
    std::vector<double> h = sound_test::band(sound_test::to_double(heard), 100, 3500);
    double peak = 0, energy = 0;
    for (double x : c) {
        peak = std::max(peak, std::fabs(x));
        energy += x * x;
    }
    if (peak == 0 || h.empty()) {
        return result;
    }
    double block_floor = 0.05 * energy / static_cast<double>(c.size());  // a quiet block
    auto first_above = [](const std::vector<double> &x, double level) {
        size_t i = 0;
        while (i < x.size() && std::fabs(x[i]) < level) {
            i++;
        }
        return i;
    };
    size_t c_on = first_above(c, 0.3 * peak);
    size_t h_on = first_above(h, 0.3 * peak);
    const size_t block = 240;  // 5 ms
    const size_t wide = 2400;  // 50 ms, for finding the capture anew
    if (h_on >= h.size() || c_on + wide > c.size()) {
        return result;
    }
    // Every fourth sample: the band ends well below the lower rate's half.
    auto quarter = [](const std::vector<double> &x) {
        std::vector<double> y(x.size() / 4);
        for (size_t i = 0; i < y.size(); i++) {
            y[i] = x[4 * i];
        }
        return y;
    };
    std::vector<double> c4 = quarter(c), h4 = quarter(h);
    // The capture's 50 ms from k, with a lag in [from, to], looked for over a wide range: first
    // at a quarter of the rate, then exactly around what that found; found where rho >= 0.9.
    auto look_for = [&](size_t k, long from, long to) {
        Found roughly = best_lag(c4, h4, k / 4, wide / 4, from / 4, to / 4);
        if (roughly.rho < 0.8) {
            return roughly;
        }
        return best_lag(c, h, k, wide, roughly.lag * 4 - 8, roughly.lag * 4 + 8);
    };
    long coarse = static_cast<long>(h_on) - static_cast<long>(c_on);
    Found start = best_lag(c, h, c_on, wide, coarse - 2400, coarse + 2400);
    size_t first = c_on;
    // A start that is not heard as it was made (a gap in its first 50 ms) is a dropout at the
    // start: the capture is looked for further on, up to 1 s in and half a second later.
    for (size_t k = c_on + block; start.rho < 0.9 && k + wide <= c.size() && k < c_on + 48000;
         k += block) {
        start = look_for(k, coarse - 2400, coarse + 24000);
        first = k;
    }
    if (start.rho < 0.9) {
        return result;
    }
    result.found = true;
    result.start = static_cast<size_t>(std::max(0L, start.lag));
    if (first > c_on) {
        result.dropouts.push_back({static_cast<double>(c_on) / rate * 1000,
                                   static_cast<double>(first - c_on) / rate * 1000,
                                   static_cast<double>(start.lag - coarse) / rate * 1000});
    }
    long lag = start.lag;
    long first_lag = lag;
    size_t sounding = 0, matched = 0;
    unsigned searches = 0;
    for (size_t k = first; k + block <= c.size(); k += block) {
        double block_energy = 0;
        for (size_t i = k; i < k + block; i++) {
            block_energy += c[i] * c[i];
        }
        if (block_energy < block_floor * block) {
            continue;
        }
        sounding++;
        Found here = best_lag(c, h, k, block, lag - 2, lag + 2);
        if (here.rho >= 0.9) {
            matched++;
            lag = here.lag;
            result.last_block = k;
            result.last_lag = lag;
            double drift = static_cast<double>(lag - first_lag) / rate * 1000;
            result.drift_ms = drift;
            if (std::fabs(drift) > std::fabs(result.widest_drift_ms)) {
                result.widest_drift_ms = drift;
            }
            continue;
        }
        // Lost: find where the capture goes on (or that it does not), up to 1 s earlier or 2 s
        // later, first at a quarter of the rate, then exactly; every block at first, then
        // every 25 ms.
        bool again = false;
        for (size_t k2 = k + block; k2 + wide <= c.size() && searches < 150;
             k2 += k2 - k < 10 * block ? block : 5 * block) {
            searches++;
            Found there = look_for(k2, lag - 48000, lag + 96000);
            if (there.rho >= 0.9) {
                result.dropouts.push_back({static_cast<double>(k) / rate * 1000,
                                           static_cast<double>(k2 - k) / rate * 1000,
                                           static_cast<double>(there.lag - lag) / rate * 1000});
                lag = there.lag;
                k = k2 - block;
                again = true;
                break;
            }
        }
        if (!again) {
            result.unheard_ms = static_cast<double>(c.size() - k) / rate * 1000;
            break;
        }
    }
    result.matched_fraction = sounding > 0 ? static_cast<double>(matched) / sounding : 0;
    return result;
}

// --- the server ----------------------------------------------------------------------------

// A directory of the user's own in the temporary one, which lets the user through to it.
std::string Server::make_dir(const std::string &name)
{
    std::string dir = temp_.file(name);
    chmod(temp_.path().c_str(), 0711);
    mkdir(dir.c_str(), 0700);
    give_to(user_, dir);
    return dir;
}

// Waits up to 10 s for `socket` to appear while `pid` runs; "" once it is there, else why not
// (the last lines of `log`). A server that does not answer in time is ended.
std::string Server::wait_for_socket(int pid, const std::string &socket, const std::string &log,
                                    const std::string &name)
{
    double deadline = now_s() + 10;
    while (access(socket.c_str(), F_OK) != 0) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid || now_s() > deadline) {
            if (now_s() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            return name + " did not start:" + tail_of(test_support::read_file(log), 3);
        }
        usleep(10000);
    }
    return "";
}

std::string Server::start_pulseaudio()
{
    std::string program = test_support::find_on_path("pulseaudio");
    if (program.empty()) {
        return "pulseaudio is not installed";
    }
    dir_ = make_dir("pulse");
    socket_ = dir_ + "/native";
    std::string log_path = dir_ + "/start.log";
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int pid = spawn(user_,
                    {program, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--realtime=no", "--high-priority=no", "--disable-shm=yes",
                     "--log-target=stderr", "--log-level=error", "-L",
                     "module-null-sink sink_name=live rate=48000 channels=1 format=s16le", "-L",
                     "module-native-protocol-unix auth-anonymous=1 socket=" + socket_},
                    {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_,
                     "PULSE_RUNTIME_PATH=" + dir_ + "/run", "PULSE_STATE_PATH=" + dir_ + "/state"},
                    -1, log);
    if (log >= 0) {
        close(log);
    }
    if (pid <= 0) {
        return "pulseaudio could not be started";
    }
    std::string failed = wait_for_socket(pid, socket_, log_path, "pulseaudio");
    if (failed.empty()) {
        pids_.push_back(pid);
        name_ = "PulseAudio (pulseaudio)";
        sleeps_when_idle_ = true;
    }
    return failed;
}

namespace
{

void write_config(const User &user, const std::string &root, const std::string &path,
                  const std::string &text)
{
    std::filesystem::path file = root + "/" + path;
    std::filesystem::create_directories(file.parent_path());
    test_support::write_file(file.string(), std::vector<uint8_t>(text.begin(), text.end()));
    for (std::filesystem::path at = file; at.string().size() > root.size(); at = at.parent_path()) {
        give_to(user, at.string());
    }
}

// The sink is one of PipeWire's own nodes, made with the server itself, so that it is there
// before any client can ask for it. PipeWire's null sink keeps its own clock and drives the
// graph whenever something is linked to it.
const char *pipewire_sink = R"(context.objects = [
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = live
            node.description = live
            media.class = Audio/Sink
            audio.rate = 48000
            audio.channels = 1
            audio.position = [ MONO ]
            object.linger = true
            priority.session = 2000
            priority.driver = 2000
        }
    }
]
)";

// A session manager that links streams and nothing more: none of the machine's sound cards,
// cameras or Bluetooth devices (a desktop's own server has them), and nothing that needs
// D-Bus, which a server of our own has no session of (WirePlumber ends when one of those
// cannot reach it).
const char *wireplumber_main = R"(alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
)";
const char *wireplumber_bluetooth = "bluez_monitor.enabled = false\n";

// What the package pipewire-pulse runs, less what a server of our own has no use for.
const char *pulse_server_config = R"(context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-rt
        args = { nice.level = -11 }
        flags = [ ifexists nofail ]
    }
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse
        args = { }
    }
]
pulse.properties = {
    server.address = [ "unix:native" ]
}
)";

// PipeWire's graph runs in cycles of a few milliseconds, and every process in it has to be on
// time in each: with every core busy, ordinary threads are not, and the sound breaks up. A
// desktop's PipeWire has its processing threads made real-time by RTKit on the system bus;
// ours asks it too, but not every machine has it, so where we may we start pipewire and
// pipewire-pulse real-time ourselves, below the kernel's interrupt threads (50). A kernel need
// not throttle real-time threads (this machine's does not), so a thread of theirs that spins
// without blocking for a second is stopped (SIGXCPU), and killed after two. Where we may not
// (an ordinary user), the cycles are made at least 512 samples (10.7 ms) long, so that a thread
// that wakes a few milliseconds late is still on time, at the cost of some 10 ms more latency.
constexpr int realtime_priority = 20;
const char *slow_cycles = "context.properties = { default.clock.min-quantum = 512 }\n";
const char *realtime_cpu_limit = "--rttime=1000000:2000000";

// Whether this process may make a thread real-time (root, or an RLIMIT_RTPRIO that allows it).
bool may_run_realtime()
{
    bool may = false;
    std::thread probe([&may] {
        sched_param priority{};
        priority.sched_priority = realtime_priority;
        may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    });
    probe.join();
    return may;
}

}  // namespace

// PipeWire, its session manager and its PulseAudio server, all in a runtime directory of their
// own, with configuration drop-ins of their own (XDG_CONFIG_HOME) over the machine's.
std::string Server::start_pipewire()
{
    std::vector<std::string> programs;
    for (const char *name : {"pipewire", "wireplumber"}) {
        programs.push_back(test_support::find_on_path(name));
        if (programs.back().empty()) {
            return std::string(name) + " is not installed";
        }
    }
    std::string prlimit = test_support::find_on_path("prlimit");
    bool realtime = !prlimit.empty() && may_run_realtime();
    dir_ = make_dir("pipewire");
    socket_ = dir_ + "/pulse/native";
    write_config(user_, dir_, "config/pipewire/pipewire.conf.d/live.conf",
                 std::string(realtime ? "" : slow_cycles) + pipewire_sink);
    // PipeWire's PulseAudio server is pipewire itself with a configuration of its own, which
    // the package pipewire-pulse brings. Where that is not installed (a machine whose sound
    // server is PulseAudio: installing it there would take the desktop's sound over) ours
    // runs pipewire with the same modules.
    std::string pulse_server = test_support::find_on_path("pipewire-pulse");
    std::vector<std::vector<std::string>> commands = {{programs[0]}, {programs[1]}, {pulse_server}};
    if (pulse_server.empty()) {
        write_config(user_, dir_, "pulse-server.conf", pulse_server_config);
        commands[2] = {programs[0], "-c", dir_ + "/pulse-server.conf"};
    }
    write_config(user_, dir_, "config/wireplumber/main.lua.d/60-live.lua", wireplumber_main);
    write_config(user_, dir_, "config/wireplumber/bluetooth.lua.d/60-live.lua",
                 wireplumber_bluetooth);
    std::vector<std::string> environment = {"HOME=" + dir_,
                                            "XDG_RUNTIME_DIR=" + dir_,
                                            "PIPEWIRE_RUNTIME_DIR=" + dir_,
                                            "XDG_CONFIG_HOME=" + dir_ + "/config",
                                            "XDG_STATE_HOME=" + dir_ + "/state",
                                            "PIPEWIRE_LOG_SYSTEMD=false"};
    struct Part {
        const char *socket;  // "" for none
        bool realtime;
    };
    const Part parts[] = {{"/pipewire-0", true}, {"", false}, {"/pulse/native", true}};
    std::vector<std::string> names, logs;
    for (size_t i = 0; i < commands.size(); ++i) {
        names.push_back(i == 2 ? "PipeWire's PulseAudio server"
                               : "PipeWire's " +
                                     std::filesystem::path(programs[i]).filename().string());
        logs.push_back(dir_ + "/start-" + std::to_string(i) + ".log");
        int log = open(logs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int pid = -1;
        if (realtime && parts[i].realtime) {
            // The limit is set by prlimit as itself, before the switch to the user.
            std::vector<std::string> command = {prlimit, realtime_cpu_limit, "--"};
            std::vector<std::string> switch_user = as_user(user_);
            command.insert(command.end(), switch_user.begin(), switch_user.end());
            command.insert(command.end(), commands[i].begin(), commands[i].end());
            User as_this_process = user_;
            as_this_process.switch_to = false;
            pid = spawn(as_this_process, command, environment, -1, log, realtime_priority);
        } else {
            pid = spawn(user_, commands[i], environment, -1, log);
        }
        if (log >= 0) {
            close(log);
        }
        if (pid <= 0) {
            return names[i] + " could not be started";
        }
        if (*parts[i].socket != '\0') {
            std::string failed = wait_for_socket(pid, dir_ + parts[i].socket, logs[i], names[i]);
            if (!failed.empty()) {
                return failed;
            }
        }
        pids_.push_back(pid);
    }
    // The session manager makes no socket: one that gives up at its start has done so by the
    // time the others answer.
    for (size_t i = 0; i < pids_.size(); ++i) {
        int status = 0;
        if (waitpid(pids_[i], &status, WNOHANG) == pids_[i]) {
            pids_.erase(pids_.begin() + static_cast<long>(i));
            return names[i] + " ended at its start:" + tail_of(test_support::read_file(logs[i]), 3);
        }
    }
    name_ = std::string("PipeWire (pipewire, wireplumber, pipewire-pulse; ") +
            (realtime ? "pipewire and pipewire-pulse real-time"
                      : "none of them real-time, so cycles of 512 samples or more") +
            ")";
    return "";
}

namespace
{

// Where dpkg has pipewire-pulse, PipeWire is the machine's sound server.
bool pipewire_is_the_machines()
{
    std::string dpkg_query = test_support::find_on_path("dpkg-query");
    if (dpkg_query.empty()) {
        return false;
    }
    std::string command = dpkg_query + " -W -f '${db:Status-Status}' pipewire-pulse 2>/dev/null";
    FILE *answer = popen(command.c_str(), "r");
    if (answer == nullptr) {
        return false;
    }
    char status[64] = {};
    size_t got = fread(status, 1, sizeof status - 1, answer);
    pclose(answer);
    return std::string(status, got) == "installed";
}

}  // namespace

Server::Server()
{
    const char *forced = getenv("BLIPTUNE_TEST_SOUND_SERVER");
    std::string kind = forced != nullptr ? forced : "";
    if (!kind.empty() && kind != "pipewire" && kind != "pulseaudio") {
        setting_problem_ = "BLIPTUNE_TEST_SOUND_SERVER is '" + kind +
                           "': it takes pipewire or pulseaudio (or nothing, for the machine's)";
        why_ = setting_problem_;
        return;
    }
    if (geteuid() == 0) {
        passwd *nobody = getpwnam("nobody");
        if (nobody == nullptr) {
            why_ = "the tests run as root and there is no user nobody to play as";
            return;
        }
        user_ = {nobody->pw_uid, nobody->pw_gid, true};
        if (test_support::find_on_path("setpriv").empty()) {
            why_ = "setpriv (util-linux) is missing: cannot play as an ordinary user";
            return;
        }
    } else {
        user_ = {getuid(), getgid(), false};
    }
    if (test_support::find_on_path("parec").empty()) {
        why_ = "parec (pulseaudio-utils) is not installed: it records either sound server "
               "(scripts/install-deps installs it)";
        return;
    }
    std::vector<std::string> kinds;
    if (!kind.empty()) {
        kinds = {kind};
    } else if (pipewire_is_the_machines()) {
        kinds = {"pipewire", "pulseaudio"};
    } else {
        kinds = {"pulseaudio", "pipewire"};
    }
    std::string failures;
    for (const std::string &each : kinds) {
        std::string failed = each == "pipewire" ? start_pipewire() : start_pulseaudio();
        if (failed.empty()) {
            break;
        }
        stop();
        failures += (failures.empty() ? "" : "; ") + failed;
    }
    if (pids_.empty()) {
        why_ = (kind.empty() ? std::string("no sound server of our own starts: ")
                             : "BLIPTUNE_TEST_SOUND_SERVER=" + kind + ": ") +
               failures;
        return;
    }
    if (!failures.empty()) {
        name_ += ", as the machine's kind did not start: " + failures;
    }
    Recorder warm_up(*this);
    if (!warm_up.wait_for_data(5)) {
        why_ = name_ + ": the null sink's monitor gives nothing";
        return;
    }
    // An idle PulseAudio null sink sleeps in blocks of 2 s and learns of a client's shorter
    // latency only when the block ends: the first run would start up to 2 s late. One
    // recording past that.
    if (sleeps_when_idle_) {
        usleep(2'100'000);
    }
}

// Last started, first ended: the session manager and the PulseAudio server before PipeWire.
void Server::stop()
{
    for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
        kill(*pid, SIGCONT);
        kill(*pid, SIGTERM);
        wait_for(*pid, 3);  // which kills and reaps one that does not end in time
    }
    pids_.clear();
}

Server::~Server()
{
    stop();
}

void Server::kill_now() const
{
    for (int pid : pids_) {
        kill(pid, SIGKILL);
    }
}

void Server::pause(bool stopped) const
{
    for (int pid : pids_) {
        kill(pid, stopped ? SIGSTOP : SIGCONT);
    }
}

std::vector<std::string> Server::client_environment() const
{
    return {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_SERVER=unix:" + socket_};
}

// --- a run ---------------------------------------------------------------------------------

Run run(const Server &server, const RunSettings &settings)
{
    Run result;
    const std::string &dir = server.dir();
    std::string wav = dir + "/play.wav";
    std::string player = dir + "/bliptune";
    std::string capture = dir + "/capture.wav";
    std::string trace = dir + "/trace.txt";
    std::string err = dir + "/stderr.txt";
    for (const std::string &old : {capture, trace, err}) {
        std::filesystem::remove(old);
    }
    test_support::write_file(wav, settings.wav);
    give_to(server.user(), wav);
    // A copy of its own, where the user can reach it whatever the build directory's modes.
    std::filesystem::copy_file(settings.player, player,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(player.c_str(), 0755);

    Recorder recorder(server);
    if (!recorder.wait_for_data(5)) {
        result.problem = "parec recorded nothing from the null sink's monitor";
        return result;
    }
    usleep(300'000);  // silence before the player

    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<std::string> environment = server.client_environment();
    // A sanitizer build's player: its options as the test has them, and the sound server's
    // client library keeps a few bytes to the end (not ours to free).
    std::string suppressions = dir + "/leaks.supp";
    test_support::write_file(
        suppressions, {'l', 'e', 'a', 'k', ':', 'l', 'i', 'b', 'p', 'u', 'l', 's', 'e', '\n'});
    environment.push_back("LSAN_OPTIONS=suppressions=" + suppressions + ":print_suppressions=0");
    // SDL_AUDIODRIVER=pulseaudio in the test's environment plays through SDL's client instead
    // of the player's own choice.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "SDL_AUDIODRIVER"}) {
        if (const char *value = getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.insert(environment.end(), {"BLIPTUNE_SPEED=1", "BLIPTUNE_CAPTURE=" + capture,
                                           "BLIPTUNE_TRACE=" + trace});
    {
        Load load(settings.loaded);
        StallWatch stalls;
        if (settings.server_stop_at_ms == 0) {
            server.pause(true);
        }
        pid_t pid = spawn(server.user(), {player, wav}, environment, -1, err_fd);
        double started = now_s();
        if (err_fd >= 0) {
            close(err_fd);
        }
        if (pid <= 0) {
            result.problem = "the player could not be started";
            return result;
        }
        auto wait_until = [&](int ms) {
            double at = started + ms / 1000.0;
            while (now_s() < at) {
                usleep(1000);
            }
        };
        if (settings.server_stop_at_ms > 0) {
            wait_until(settings.server_stop_at_ms);
            server.pause(true);
        }
        if (settings.server_kill_at_ms > 0) {
            wait_until(settings.server_kill_at_ms);
            server.kill_now();
        }
        if (settings.stop_after_ms > 0) {
            wait_until(settings.stop_after_ms);
            kill(pid, SIGSTOP);
            wait_until(settings.stop_after_ms + settings.stop_for_ms);
            kill(pid, SIGCONT);
        }
        if (settings.break_after_ms > 0) {
            wait_until(settings.break_after_ms);
            kill(pid, SIGINT);
            result.break_sent = now_s();
        }
        // Bounded: the longest file plays for 8.2 s.
        result.status = wait_for(pid, 30);
        result.took_s = now_s() - started;
        result.worst_stall_ms = stalls.worst_ms();
        if (settings.server_stop_at_ms >= 0) {
            server.pause(false);
        }
    }
    usleep(400'000);  // whatever is still on its way
    recorder.stop();

    result.err = test_support::read_file(err);
    if (result.status == -1) {
        result.problem = "the player did not end within 30 s";
        return result;
    }
    sound_test::Capture captured = sound_test::read_capture(capture);
    if (!captured.valid) {
        result.problem = "no valid capture";
        return result;
    }
    result.capture = captured.samples;
    result.capture_whole = test_support::wav_problem(test_support::read_bytes(capture), true) == "";
    if (settings.server_stop_at_ms >= 0 || settings.server_kill_at_ms >= 0) {
        return result;
    }
    result.heard = recorder.samples();
    result.heard_origin = recorder.origin();
    result.match = match(result.capture, result.heard);
    if (!result.match.found) {
        result.problem = "the capture is nowhere in the recording";
        return result;
    }
    if (result.break_sent >= 0) {
        result.break_clock = last_clock(test_support::read_file(trace));
        // The emulated clock runs in real time from the machine's first port write, which is
        // where the capture starts.
        double machine_origin =
            result.break_sent - static_cast<double>(result.break_clock) / pit_hz;
        result.start_latency_ms =
            (result.heard_origin + static_cast<double>(result.match.start) / rate -
             machine_origin) *
            1000;
        // The capture's last heard block: when the machine made it, reckoned back from the
        // break, and when it was heard.
        const Match &m = result.match;
        double made = result.break_sent - (static_cast<double>(result.break_clock) / pit_hz -
                                           static_cast<double>(m.last_block) / rate);
        double heard_at = result.heard_origin +
                          static_cast<double>(static_cast<long>(m.last_block) + m.last_lag) / rate;
        result.delay_at_break_ms = (heard_at - made) * 1000;
        size_t last = result.heard.size();
        while (last > 0 && std::abs(result.heard[last - 1]) <= 64) {
            last--;
        }
        result.silence_after_ms =
            (result.heard_origin + static_cast<double>(last) / rate - result.break_sent) * 1000;
    }
    return result;
}

namespace
{

// The voluntary context switches of each thread of `pid`, by thread id, with its name.
struct ThreadCount {
    std::string name;
    uint64_t switches = 0;
    uint64_t cpu_ns = 0;  // time on a processor, from the scheduler's own count
};
void count_switches(int pid, std::map<int, ThreadCount> &counts)
{
    std::error_code failed;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto &entry : std::filesystem::directory_iterator(tasks, failed)) {
        std::string dir = entry.path().string();
        std::string comm = test_support::read_file(dir + "/comm");
        std::string text = test_support::read_file(dir + "/status");
        size_t at = text.find("\nvoluntary_ctxt_switches:");
        if (at == std::string::npos) {
            continue;
        }
        ThreadCount &count = counts[std::atoi(entry.path().filename().c_str())];
        count.name = comm;
        while (!count.name.empty() && count.name.back() == '\n') {
            count.name.pop_back();
        }
        count.switches = std::strtoull(text.c_str() + at + 26, nullptr, 10);
        std::string scheduled = test_support::read_file(dir + "/schedstat");
        if (!scheduled.empty()) {
            count.cpu_ns = std::strtoull(scheduled.c_str(), nullptr, 10);
        }
    }
}

// utime and stime of `pid`, all its threads, in seconds.
double cpu_of(int pid)
{
    std::string text = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = text.rfind(')');
    if (at == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(at + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14 || i == 15) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

uint64_t sum(const std::map<int, ThreadCount> &counts)
{
    uint64_t all = 0;
    for (const auto &[tid, count] : counts) {
        all += count.switches;
    }
    return all;
}

}  // namespace

Cost play_into(const Server &server, const std::string &player, const std::vector<uint8_t> &wav,
               const std::vector<std::string> &environment)
{
    const std::string &dir = server.dir();
    std::string wav_path = dir + "/cost.wav";
    std::string copy = dir + "/bliptune";
    test_support::write_file(wav_path, wav);
    give_to(server.user(), wav_path);
    std::filesystem::copy_file(player, copy, std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    std::vector<std::string> all = server.client_environment();
    bool paced = std::any_of(environment.begin(), environment.end(), [](const std::string &e) {
        return e.rfind("BLIPTUNE_SPEED=", 0) == 0;
    });
    if (!paced) {
        all.push_back("BLIPTUNE_SPEED=1");
    }
    all.insert(all.end(), environment.begin(), environment.end());
    Cost cost;
    double started = now_s();
    pid_t pid = spawn(server.user(), {copy, wav_path}, all, -1, -1);
    if (pid <= 0) {
        return cost;
    }
    std::map<int, ThreadCount> server_before, threads;
    double server_cpu_before = 0;
    for (int each : server.pids()) {
        count_switches(each, server_before);
        server_cpu_before += cpu_of(each);
    }
    // The player's threads, looked at every 50 ms while it runs: the last look at each counts.
    std::atomic<bool> ended{false};
    std::thread watch([&] {
        while (!ended.load()) {
            count_switches(pid, threads);
            usleep(50'000);
        }
    });
    rusage usage{};
    int status = 0;
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    cost.status = status;
    cost.wall_s = now_s() - started;
    ended = true;
    watch.join();
    std::map<int, ThreadCount> server_after;
    double server_cpu_after = 0;
    for (int each : server.pids()) {
        count_switches(each, server_after);
        server_cpu_after += cpu_of(each);
    }
    for (const auto &[tid, count] : threads) {
        cost.wakeups[count.name] += static_cast<double>(count.switches) / cost.wall_s;
        cost.shares[count.name] += static_cast<double>(count.cpu_ns) * 1e-9 / cost.wall_s;
    }
    cost.server_wakeups = static_cast<double>(sum(server_after) - sum(server_before)) / cost.wall_s;
    cost.server_cpu_s = server_cpu_after - server_cpu_before;
    auto seconds = [](const timeval &t) { return t.tv_sec + t.tv_usec * 1e-6; };
    cost.cpu_s = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return cost;
}

std::string describe(const Run &run)
{
    char line[512];
    double gaps = 0;
    for (const Dropout &d : run.match.dropouts) {
        gaps += d.length_ms;
    }
    std::snprintf(line, sizeof line,
                  "%zu dropouts (%.1f ms in all), drift %+.2f ms (widest %+.2f), matched %.1f %%, "
                  "last %.1f ms of the capture unheard",
                  run.match.dropouts.size(), gaps, run.match.drift_ms, run.match.widest_drift_ms,
                  100 * run.match.matched_fraction, run.match.unheard_ms);
    std::string text = line;
    std::snprintf(line, sizeof line, "; the machine stalled %.1f ms at worst", run.worst_stall_ms);
    text += line;
    if (run.break_sent >= 0) {
        std::snprintf(line, sizeof line,
                      "; start latency %.1f ms, %.1f ms behind the machine at the break, silent "
                      "%.1f ms after it",
                      run.start_latency_ms, run.delay_at_break_ms, run.silence_after_ms);
        text += line;
    }
    for (const Dropout &d : run.match.dropouts) {
        std::snprintf(line, sizeof line, "\n  dropout at %.1f ms: %.1f ms, then %+.1f ms late",
                      d.at_ms, d.length_ms, d.delay_ms);
        text += line;
    }
    return text;
}

std::string built_player()
{
    return BLIPTUNE_BUILT_PLAYER;
}

}  // namespace live_sound
