// The sound side on made-up speaker edges, without the machine: the event queue, the DC
// blocker, the pc model's headroom, and the renderer's length, pacing independence, time resolution
// and headroom.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "sound/edges.h"
#include "sound/renderer.h"
#include "sound/speaker_model.h"

using namespace emulated::sound;

namespace
{

struct Edge {
    uint64_t clock;
    bool high;
};

// The speaker input as the player makes it: per sample period of `period` clocks a count N
// holds it low for N + 1 clocks (for the whole period when N is 0, standing for 65,536, or when
// N + 1 reaches the period), then high.
std::vector<Edge> pwm(unsigned period, const std::vector<unsigned> &counts, uint64_t from = 0)
{
    std::vector<Edge> edges;
    uint64_t clock = from;
    for (unsigned count : counts) {
        uint64_t low = count == 0 ? period : std::min<uint64_t>(count + 1, period);
        edges.push_back({clock, false});
        if (low < period) {
            edges.push_back({clock + low, true});
        }
        clock += period;
    }
    edges.push_back({clock, false});
    return edges;
}

std::vector<unsigned> random_counts(size_t n, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<unsigned> counts(n);
    for (unsigned &count : counts) {
        count = random() % 64;
    }
    return counts;
}

// Renders edges from clock 0 to `end`, telling the renderer how far time is known after every
// `pace` clocks of emulated time (0: only at the end).
std::vector<int16_t> render(const std::vector<Edge> &edges, uint64_t end, uint64_t pace = 0,
                            SpeakerKind speaker = SpeakerKind::exact)
{
    Renderer renderer(speaker);
    EXPECT_EQ(renderer.error(), "");
    renderer.begin(0, false);
    std::vector<int16_t> out;
    auto collect = [&] {
        std::vector<int16_t> part = renderer.take();
        out.insert(out.end(), part.begin(), part.end());
    };
    uint64_t next_report = pace;
    for (const Edge &edge : edges) {
        while (pace != 0 && next_report <= edge.clock) {
            renderer.render_until(next_report);
            collect();
            next_report += pace;
        }
        renderer.set_level(edge.clock, edge.high);
    }
    renderer.finish(end);
    collect();
    return out;
}

TEST(EventQueue, KeepsOrderAcrossTheWrapAndRefusesWhenFull)
{
    EventQueue queue(3);  // eight slots
    SpeakerEvent event{};
    uint64_t pushed = 0, popped = 0;
    for (int round = 0; round < 5; round++) {
        while (queue.push({pushed, SpeakerEvent::level, pushed % 2 == 0})) {
            pushed++;
        }
        EXPECT_EQ(pushed - popped, 8u);
        for (int i = 0; i < 5 && queue.pop(event); i++) {
            EXPECT_EQ(event.clock, popped);
            EXPECT_EQ(event.high, popped % 2 == 0);
            popped++;
        }
    }
    while (queue.pop(event)) {
        EXPECT_EQ(event.clock, popped++);
    }
    EXPECT_EQ(popped, pushed);
}

TEST(DcBlocker, StepDecaysWithItsPoleFromRest)
{
    DcBlocker blocker(48000.0);
    EXPECT_NEAR(blocker.pole(), std::exp(-2.0 * M_PI * 5.0 / 48000.0), 1e-15);
    for (int n = 0; n < 48000; n++) {
        ASSERT_NEAR(blocker(1.0), std::pow(blocker.pole(), n), 1e-9) << "at sample " << n;
    }
}

// libsoxr gives the nearest whole number of 48 kHz samples for the PIT clocks it was given.
TEST(Renderer, GivesTheNearestWholeNumberOfSamples)
{
    constexpr uint64_t pit_hz = emulated::clocks_per_second;
    for (uint64_t clocks :
         std::initializer_list<uint64_t>{1, 12, 13, 4096, 4097, 59659, pit_hz, 1000003}) {
        std::vector<int16_t> out = render({{0, true}}, clocks);
        EXPECT_EQ(out.size(), (clocks * 48000 + pit_hz / 2) / pit_hz) << clocks << " clocks";
    }
}

TEST(Renderer, LowSpeakerIsExactSilence)
{
    std::vector<int16_t> out = render(pwm(149, std::vector<unsigned>(2000, 0)), 2000 * 149);
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
}

// However emulated time arrives (one edge at a time at real speed, in big leaps at full
// speed), the samples are the same.
TEST(Renderer, SamplesDoNotDependOnThePaceOfEmulatedTime)
{
    std::vector<Edge> edges = pwm(149, random_counts(4000, 7));
    uint64_t end = 4000 * 149 + 17;
    std::vector<int16_t> whole = render(edges, end);
    for (uint64_t pace : {1ull, 149ull, 150ull, 4095ull, 4096ull, 100'000ull}) {
        EXPECT_EQ(render(edges, end, pace), whole) << "told every " << pace << " clocks";
    }
}

// Every edge keeps its own PIT clock: moving one edge by a single clock changes the sound.
TEST(Renderer, OneClockOfEdgeTimeIsHeard)
{
    std::vector<Edge> edges = pwm(149, random_counts(400, 3));
    uint64_t end = 400 * 149;
    std::vector<int16_t> base = render(edges, end);
    for (size_t moved : {1ul, 101ul, 401ul}) {
        std::vector<Edge> shifted = edges;
        shifted[moved].clock += 1;
        EXPECT_NE(render(shifted, end), base) << "edge " << moved;
    }
}

struct Pattern {
    const char *name;
    unsigned period;
    std::vector<unsigned> counts;
};

std::vector<unsigned> blocks(size_t repeats, size_t length, unsigned a, unsigned b)
{
    std::vector<unsigned> counts;
    for (size_t r = 0; r < repeats; r++) {
        counts.insert(counts.end(), length, a);
        counts.insert(counts.end(), length, b);
    }
    return counts;
}

std::vector<unsigned> settle_then(size_t settle, unsigned first, size_t n, unsigned then)
{
    std::vector<unsigned> counts(settle, first);
    counts.insert(counts.end(), n, then);
    return counts;
}

// The PWM patterns with the widest swings behind the DC blocker and the band limit, and behind
// the pc model's band: none may reach full scale.
TEST(Renderer, FullScalePwmNeverClips)
{
    const Pattern patterns[] = {
        {"square of count 0 and 21 at 18.9 kHz", 63, blocks(2000, 6, 0, 21)},
        {"square of count 0 and 42 at 18.9 kHz", 63, blocks(1500, 8, 0, 42)},
        {"square of count 0 and 63 at 8 kHz", 149, blocks(400, 10, 0, 63)},
        {"low, then a third low at 18.9 kHz", 63, settle_then(8000, 0, 2000, 20)},
        {"mostly high, then half at 18.9 kHz", 63, settle_then(8000, 1, 2000, 31)},
        {"low, then a third low at 8 kHz", 149, settle_then(4000, 0, 1000, 48)},
        {"random counts at 18.9 kHz", 63, random_counts(20000, 11)},
    };
    for (SpeakerKind speaker : {SpeakerKind::exact, SpeakerKind::pc}) {
        const char *model = speaker == SpeakerKind::pc ? "pc: " : "exact: ";
        for (const Pattern &pattern : patterns) {
            std::vector<int16_t> out = render(pwm(pattern.period, pattern.counts),
                                              pattern.counts.size() * pattern.period, 0, speaker);
            int peak = 0;
            for (int16_t s : out) {
                peak = std::max(peak, std::abs(static_cast<int>(s)));
            }
            EXPECT_LT(peak, 32767) << model << pattern.name;
            EXPECT_LT(peak, 0.85 * 32767)
                << model << pattern.name << ": less headroom than the gain allows for";
        }
    }
}

}  // namespace
