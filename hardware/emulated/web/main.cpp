// The web host's entry: the page calls bliptune_run with the file in place, and gets the
// player's exit status back; what the player prints and the sound go to the page in its turns.
//
// The sound takes the same stages as on the Linux host (sound/speaker_edges.h, the renderer,
// the speaker model), rendered here in the player's own thread as the edges come: the page
// has no thread to spare for a render thread, and needs none, since the machine runs only
// while the player waits.

#include <algorithm>
#include <cstdio>
#include <emscripten.h>
#include <vector>

#include "machine/machine.h"
#include "sound/renderer.h"
#include "sound/speaker_edges.h"
#include "web/page.h"

// PROGRAM/bliptune.cpp's main, under the name the build gives it here.
int player_main(int argc, char *argv[]);

namespace emulated::web
{

RunSettings settings;

namespace
{

// At most this much emulated time (55 ms, 2,637 samples) is rendered at once, so that what is
// rendered always fits the renderer's room.
constexpr uint64_t render_step_clocks = 65536;
// In real time the page gets its turn every 50 ms of sound; at full speed every 50 ms of the
// page's own time, so that it stays responsive and a Stop gets through, and at least once a
// second of sound, so that a Stop after a piece of output lands in the same file however fast
// the machine runs.
constexpr size_t turn_samples = 2400;
constexpr double turn_ms_at_max = 50;
constexpr size_t turn_samples_at_max = 48000;

class PageRenderer final : public sound::EdgeConsumer
{
  public:
    explicit PageRenderer(sound::SpeakerKind speaker) : renderer_(speaker)
    {
        ready_.reserve(sound::Renderer::samples_room);
    }

    void push(const sound::SpeakerEvent &event) override
    {
        if (event.kind != sound::SpeakerEvent::end) {
            edges_.push_back(static_cast<double>(event.clock));
            edges_.push_back(event.high ? 1 : 0);
        }
        switch (event.kind) {
        case sound::SpeakerEvent::begin:
            renderer_.begin(event.clock, event.high);
            break;
        case sound::SpeakerEvent::level:
            render_to(event.clock);
            renderer_.set_level(event.clock, event.high);
            break;
        case sound::SpeakerEvent::end:
            render_to(event.clock);
            renderer_.finish(event.clock);
            take();
            break;
        }
    }
    void known_until(uint64_t clock) override { render_to(clock); }

    std::vector<int16_t> &ready() { return ready_; }
    std::vector<double> &edges() { return edges_; }

  private:
    void render_to(uint64_t clock)
    {
        while (renderer_.begun() && !renderer_.finished() && renderer_.cursor() < clock) {
            renderer_.render_until(std::min(clock, renderer_.cursor() + render_step_clocks));
            take();
        }
    }
    void take()
    {
        renderer_.take(taken_);
        ready_.insert(ready_.end(), taken_.begin(), taken_.end());
    }

    sound::Renderer renderer_;
    std::vector<int16_t> taken_;
    std::vector<int16_t> ready_;  // rendered, not yet handed to the page
    // The speaker input's edges since then, for the page's picture: clock and level, in pairs
    // (a clock fits a double exactly for far longer than the longest file plays).
    std::vector<double> edges_;
};

PageRenderer *output = nullptr;
// Long ago: the first wait gives the page its turn, so that the report line shows at once.
double last_turn_ms = -1e300;

// What the machine tells the page: the speaker's edges; nothing else here listens (no trace, and
// no host timer to fit to counter 0).
constinit SpeakerOnlyObserver observer;

}  // namespace

// The page's side (web/bliptune.mjs): takes the output, the samples and the edges, and gives
// the thread back when it is ready for more; nonzero for a break.
EM_ASYNC_JS(int, page_takes_turn,
            (const int16_t *samples, size_t count, const double *edges, size_t edge_values,
             int last),
            {
                return await Module.bliptuneTurn(
                    HEAP16.subarray(samples >> 1, (samples >> 1) + count),
                    HEAPF64.subarray(edges >> 3, (edges >> 3) + edge_values), last);
            });

bool page_turn_due()
{
    if (settings.real_time) {
        return output->ready().size() >= turn_samples;
    }
    return output->ready().size() >= turn_samples_at_max ||
           emscripten_get_now() - last_turn_ms >= turn_ms_at_max;
}

bool page_turn(bool last)
{
    std::fflush(stdout);
    std::fflush(stderr);
    std::vector<int16_t> &ready = output->ready();
    std::vector<double> &edges = output->edges();
    int asked = page_takes_turn(ready.data(), ready.size(), edges.data(), edges.size(), last);
    ready.clear();
    edges.clear();
    last_turn_ms = emscripten_get_now();
    return asked != 0;
}

}  // namespace emulated::web

using namespace emulated;

// The file is at /bliptune/input; `name` is what the player prints as its name. The status is
// the player's, or 130 where a break ended the run, as a shell gives it for a SIGINT.
extern "C" EMSCRIPTEN_KEEPALIVE int bliptune_run(char *name, int pc_speaker, int real_time)
{
    web::settings.real_time = real_time != 0;
    web::output =
        new web::PageRenderer(pc_speaker != 0 ? sound::SpeakerKind::pc : sound::SpeakerKind::exact);
    speaker_connect(web::output);
    machine.observer = &web::observer;

    char program[] = "bliptune";
    char *argv[] = {program, name, nullptr};
    int status = player_main(2, argv) & 0xff;
    if (web_break_came()) {
        status = 128 + 2;
    }
    speaker_end();
    web::page_turn(true);
    return status;
}
