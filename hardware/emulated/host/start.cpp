#include "host/start.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "host/console.h"
#include "host/interrupt_clock.h"
#include "host/machine_observer.h"
#include "host/output_files.h"
#include "host/process_end.h"
#include "host/settings.h"
#include "host/standard_error.h"
#include "host/trace.h"
#include "sound/speaker.h"

namespace emulated
{

namespace
{

[[noreturn]] void refuse(const std::string &problem)
{
    say_format("bliptune: %s", problem.c_str());
    _exit(2);
}

void open_outputs_and_clock(const char *input, const Settings &settings)
{
    // The outputs are opened, judged and made with every signal held, so that a signal that
    // ends the process finds them all made or none (the opens do not wait, and the wait for a
    // sound device gives way to such a signal). From the moment a file is at its name, whatever
    // ends the process completes it first.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    end_machine_on_signals();
    std::string problem;
    if (!open_outputs(input, settings, problem)) {
        refuse(problem);
    }
    std::string capture_setting =
        std::string("BLIPTUNE_CAPTURE=") + (settings.capture_path ? settings.capture_path : "");
    SpeakerOutputs outputs{
        capture_descriptor(), capture_setting.c_str(), settings.sound_card && settings.real_time(),
        settings.speaker,     ending_signal_pending,   say};
    std::string why;
    switch (speaker_configure(outputs, why)) {
    case SpeakerStart::ready:
        break;
    case SpeakerStart::capture_unusable:
        say_format("bliptune: %s is not usable: %s", capture_setting.c_str(), why.c_str());
        fail_to_start();
    case SpeakerStart::cannot_render:
        say_format("bliptune: the speaker cannot render sound: %s", why.c_str());
        fail_to_start();
    }
    if (!publish_outputs(problem)) {
        say_format("bliptune: %s", problem.c_str());
        fail_to_start();
    }
    if (trace_descriptor() >= 0) {
        trace_begin(trace_descriptor(), settings.trace_path);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    // No other handler of ours may cut into an interrupt's trace lines and speaker edges.
    Pace pace = settings.pace;
    pace.live_sound = outputs.sound_card && speaker_silence().empty();
    if (!interrupt_clock_configure(pace, all)) {
        say_format("bliptune: the emulated PC gets no timer from the host: %s", strerror(errno));
        fail_to_start();
    }
}

// A thread's stack is as large as the process's own limit unless its maker says otherwise,
// and the sound libraries' threads (SDL's, ALSA's and the sound server clients') do not: under
// a small limit (`ulimit -s 32`) their configuration code overflows it. Those threads get at
// least this much; a larger limit stays as it is.
constexpr size_t least_thread_stack = 1024 * 1024;

void give_threads_room()
{
    pthread_attr_t defaults;
    size_t size = 0;
    if (pthread_getattr_default_np(&defaults) != 0) {
        return;
    }
    if (pthread_attr_getstacksize(&defaults, &size) == 0 && size < least_thread_stack) {
        pthread_attr_setstacksize(&defaults, least_thread_stack);
        pthread_setattr_default_np(&defaults);
    }
    pthread_attr_destroy(&defaults);
}

}  // namespace

void start_machine(const char *input)
{
    // Before any byte is written: a message or a print into a closed pipe fails, and playback
    // goes on, as a failed print does under DOS.
    signal(SIGPIPE, SIG_IGN);
    standard_error_open();
    // A bad_alloc takes memory of its own to be thrown. Just above the address-space limit that
    // the libraries need to load, libstdc++ may have found no room for the exceptions it keeps
    // in reserve, and the first allocation that fails would end the process with an abort
    // instead of its message: the run is refused here, while nothing has been built yet.
    constexpr size_t headroom = 1024 * 1024;
    // Through a volatile pointer: a compiler may drop an allocation that is only freed.
    void *volatile room = std::malloc(headroom);
    if (room != nullptr) {
        std::free(room);
    } else {
        say("bliptune: out of memory: the emulated PC cannot be built");
        fail_to_start();
    }
    give_threads_room();
    observe_machine();
    Settings settings;
    std::string problem;
    if (!read_settings(settings, problem)) {
        refuse(problem);
    }
    // A write past the file-size limit then fails, and is reported, instead of killing the
    // player in the middle of playback.
    signal(SIGXFSZ, SIG_IGN);
    try {
        open_outputs_and_clock(input, settings);
    } catch (const std::bad_alloc &) {
        say("bliptune: out of memory: the emulated PC cannot be built");
        fail_to_start();
    }

    console_open();
}

}  // namespace emulated
