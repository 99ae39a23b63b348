// The sound side on made-up speaker edges, without the machine: the event queue, the DC
// blocker, the pc model's headroom, and the renderer against the exact signal, its length, pacing
// independence, time resolution, long silences and headroom.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "sound/edges.h"
#include "sound/renderer.h"
#include "sound/speaker_model.h"

#include "sound_support.h"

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
                            SpeakerKind speaker = SpeakerKind::exact, double trim = 0)
{
    Renderer renderer(speaker);
    EXPECT_EQ(renderer.error(), "");
    renderer.begin(0, false);
    if (trim != 0) {
        renderer.set_rate_trim(trim);
    }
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

// The speaker input at every clock from 0 to `end`, as the independent reference takes it.
sound_test::SpeakerSignal signal_of(const std::vector<Edge> &edges, uint64_t end)
{
    sound_test::SpeakerSignal signal;
    signal.end = end;
    signal.level.assign(end, 0);
    bool high = false;
    uint64_t from = 0;
    auto hold = [&](uint64_t to) {
        std::fill(signal.level.begin() + static_cast<long>(std::min(from, end)),
                  signal.level.begin() + static_cast<long>(std::min(to, end)), high ? 1 : 0);
    };
    for (const Edge &edge : edges) {
        hold(edge.clock);
        high = edge.high;
        from = edge.clock;
    }
    hold(end);
    return signal;
}

struct Judged {
    double largest_lsb = 0;  // the largest difference within 0 to 20 kHz
    double rms_lsb = 0;      // its rms
    double db = 0;           // sound against difference within 200 Hz to 20 kHz
};

// The rendering against the reference in 16-bit steps, both at the high level's gain; with a
// rate trim of `trim_steps` 2,400ths of a clock per sample (each 16.8 ppm, fewer samples for
// more), against the reference at the trimmed instants.
Judged judge(const std::vector<Edge> &edges, uint64_t end, int trim_steps = 0)
{
    uint64_t period = clocks_per_cycle + trim_steps;
    std::vector<int16_t> out = render(edges, end, 0, SpeakerKind::exact,
                                      static_cast<double>(trim_steps) / clocks_per_cycle);
    std::vector<double> reference =
        sound_test::reference_sound(signal_of(edges, end), out.size(), period);
    const double gain = high_level_gain * 32767.0;
    std::vector<double> difference(out.size());
    for (size_t i = 0; i < out.size(); i++) {
        difference[i] = out[i] - gain * reference[i];
    }
    Judged judged;
    double sum = 0;
    // The band's filter spans 274 samples: half of it at either end sees the difference cut off
    // there, with the rounding error's share above 21 kHz that it is there to hold off.
    std::vector<double> banded = sound_test::band(difference, 0.0, 20000.0);
    const size_t margin = 150;
    for (size_t i = margin; i + margin < banded.size(); i++) {
        double d = banded[i];
        judged.largest_lsb = std::max(judged.largest_lsb, std::fabs(d));
        sum += d * d;
    }
    judged.rms_lsb = std::sqrt(sum / static_cast<double>(banded.size() - 2 * margin));
    judged.db = sound_test::fidelity(sound_test::to_double(out), reference, 200.0, 20000.0).db();
    return judged;
}

// The player's counts for a tone with noise at `rate`: a byte's top six bits.
std::vector<unsigned> tone_counts(int rate, double seconds)
{
    std::vector<unsigned> counts;
    for (uint8_t byte : sound_test::tone_with_noise(rate, seconds)) {
        counts.push_back(byte >> 2);
    }
    return counts;
}

// Pulses of every width from 1 clock to 300, their rises stepping through the phases of the
// output period (613 clocks apart: 2,000 phases of 59,659), and one of each edge exactly on a
// sample's instant (clock 59,659 is sample 2,400).
std::vector<Edge> pulses_on_every_phase()
{
    std::vector<Edge> edges;
    for (uint64_t n = 0; n < 2000; n++) {
        uint64_t rise = 613 * n;
        if (n == 97) {
            rise = 59659;  // in the gap before the next pulse: a rise on a sample
        }
        edges.push_back({rise, true});
        edges.push_back({rise + 1 + (n * 37) % 300, false});
    }
    edges.push_back({2000 * 613 + 59659 - (2000 * 613) % 59659, true});  // on a sample again
    edges.push_back({edges.back().clock + 59659, false});                // and its fall
    return edges;
}

std::vector<Edge> every_clock(uint64_t from, uint64_t clocks)
{
    std::vector<Edge> edges;
    for (uint64_t c = 0; c < clocks; c++) {
        edges.push_back({from + c, c % 2 == 0});
    }
    edges.push_back({from + clocks, false});
    return edges;
}

// Against the exact signal: within the band, the rendering differs from the reference by what
// rounding to 16 bits leaves and no more, whatever the rate, the pattern or the edges' phases,
// and at a sound card's instants when they are trimmed. A step from the wrong row of the table,
// or placed half a clock off, is several steps out.
TEST(Renderer, IsTheExactSignalToSixteenBits)
{
    struct Case {
        const char *name;
        std::vector<Edge> edges;
        uint64_t end;
        bool judge_db;  // enough sound in 200 Hz to 20 kHz for a ratio
        int trim_steps = 0;
        // At the trim's bound the table's taps, a sample period apart, lie 0.2 % off the
        // instants' spacing: what the resampler that trimmed before was held to.
        double largest_lsb = 1.5, rms_lsb = 0.25, db = 91.0;
    };
    auto tone = [](const char *name, int rate) {
        unsigned period = emulated::clocks_per_second / rate;
        std::vector<unsigned> counts = tone_counts(rate, 0.3);
        return Case{name, pwm(period, counts), counts.size() * period, true};
    };
    std::vector<Edge> left_high = {{1000, true}};
    const Case cases[] = {
        tone("a tone at 8,000 Hz", 8000),
        tone("a tone at 11,025 Hz", 11025),
        tone("a tone at 16,000 Hz", 16000),
        tone("a tone at 18,900 Hz", 18900),
        {"random counts at 18,900 Hz", pwm(63, random_counts(6000, 5)), 6000 * 63, true},
        {"pulses of 1 to 300 clocks on every phase", pulses_on_every_phase(), 1'350'000, false},
        {"high and low on alternate clocks", every_clock(5000, 3000), 20000, false},
        {"left high to the end", left_high, 200'000, false},
        {"a tone at 18,900 Hz, trimmed 201 ppm slower", tone("", 18900).edges, tone("", 18900).end,
         true, 12},
        {"random counts at 18,900 Hz, trimmed 1,994 ppm faster", pwm(63, random_counts(6000, 5)),
         6000 * 63, true, -119, 3.0, 1.0, 80.0},
    };
    for (const Case &c : cases) {
        Judged judged = judge(c.edges, c.end, c.trim_steps);
        EXPECT_LE(judged.largest_lsb, c.largest_lsb) << c.name;
        EXPECT_LE(judged.rms_lsb, c.rms_lsb) << c.name;
        if (c.judge_db) {
            EXPECT_GE(judged.db, c.db) << c.name;
        }
        std::printf("%s: largest %.2f LSB, rms %.3f LSB, %.1f dB\n", c.name, judged.largest_lsb,
                    judged.rms_lsb, judged.db);
    }
}

// Half a minute of silence between two pulses: the silence comes out as exact zeros once the
// first pulse has died away, and the second pulse exactly as it does alone, at its own place.
TEST(Renderer, KeepsTimeAndSilenceOverALongSilence)
{
    constexpr uint64_t cycle = 59659;        // clocks of 2,400 samples
    constexpr uint64_t later = 600 * cycle;  // 30 s
    std::vector<Edge> pulse = {{5000, true}, {5200, false}};
    std::vector<Edge> both = pulse;
    for (const Edge &edge : pulse) {
        both.push_back({later + edge.clock, edge.high});
    }
    std::vector<int16_t> out = render(both, later + cycle);
    std::vector<int16_t> alone = render(pulse, cycle);
    ASSERT_EQ(out.size(), 600 * 2400 + alone.size());
    // The DC blocker's memory of the first pulse falls below the smallest double within 25 s.
    size_t quiet_from = 25 * 48000;
    size_t first_sound =
        std::find_if(out.begin() + quiet_from, out.end(), [](int16_t s) { return s != 0; }) -
        out.begin();
    EXPECT_GE(first_sound, 600 * 2400 - StepTable::half) << "a sound in the silence";
    std::vector<int16_t> second(out.begin() + 600 * 2400, out.end());
    EXPECT_EQ(second, alone);
}

// The table that the build wrote into the program as source is the one its definition gives,
// to the bit: the written text carries every bit of every value.
TEST(StepTable, TheBuiltTableIsTheComputedOne)
{
    static StepTable computed;
    compute_step_table(computed);
    const StepTable &built = step_table();
    for (int row = 0; row <= StepTable::phases; row++) {
        for (int tap = 0; tap < StepTable::taps; tap++) {
            ASSERT_EQ(std::memcmp(&built.value[row][tap], &computed.value[row][tap], sizeof(float)),
                      0)
                << "row " << row << ", tap " << tap << ": " << built.value[row][tap] << " against "
                << computed.value[row][tap];
        }
    }
}

// The widest loop this CPU takes adds an edge's taps to the same bits as the portable one, over
// the table's own rows and weights of either sign, into sums that already hold earlier edges':
// a fused multiply-add or a reordered sum would show here as a changed capture would.
TEST(StepTable, EveryWidthAddsTheSameBits)
{
    AddStepTaps widest = widest_add_step_taps();
    if (widest == add_step_taps_four_wide) {
        GTEST_SKIP() << "this CPU takes no wider loop";
    }
    const StepTable &table = step_table();
    std::mt19937 random(7);
    std::uniform_real_distribution<float> weight(-1.0f, 1.0f);
    alignas(64) float wide[StepTable::taps + 1] = {}, four[StepTable::taps + 1] = {};
    for (int edge = 0; edge < 4000; edge++) {
        int row = static_cast<int>(random() % StepTable::phases);
        float from_row = weight(random), from_next = weight(random);
        // Unaligned as often as not: the edges' first samples fall anywhere.
        int shift = edge % 2;
        widest(wide + shift, table.value[row], table.value[row + 1], from_row, from_next);
        add_step_taps_four_wide(four + shift, table.value[row], table.value[row + 1], from_row,
                                from_next);
        ASSERT_EQ(std::memcmp(wide, four, sizeof wide), 0) << "edge " << edge;
    }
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

// An event is packed into its slot: each kind with each level, and clocks up to the largest,
// come out as they went in.
TEST(EventQueue, GivesBackEachKindLevelAndClock)
{
    const SpeakerEvent events[] = {
        {0, SpeakerEvent::begin, true},
        {1, SpeakerEvent::level, false},
        {5, SpeakerEvent::level, true},
        {(uint64_t{1} << 32) + 7, SpeakerEvent::level, false},
        {EventQueue::largest_clock - 1, SpeakerEvent::level, true},
        {EventQueue::largest_clock, SpeakerEvent::end, false},
        {EventQueue::largest_clock, SpeakerEvent::end, true},
    };
    EventQueue queue(3);
    for (const SpeakerEvent &in : events) {
        ASSERT_TRUE(queue.push(in));
        SpeakerEvent out{};
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(out.clock, in.clock);
        EXPECT_EQ(out.kind, in.kind);
        EXPECT_EQ(out.high, in.high);
    }
}

TEST(DcBlocker, StepDecaysWithItsPoleFromRest)
{
    DcBlocker blocker(48000.0);
    EXPECT_NEAR(blocker.pole(), std::exp(-2.0 * M_PI * 5.0 / 48000.0), 1e-15);
    for (int n = 0; n < 48000; n++) {
        ASSERT_NEAR(blocker(1.0), std::pow(blocker.pole(), n), 1e-9) << "at sample " << n;
    }
}

// The nearest whole number of 48 kHz samples for the PIT clocks of the stretch.
TEST(Renderer, GivesTheNearestWholeNumberOfSamples)
{
    constexpr uint64_t pit_hz = emulated::clocks_per_second;
    for (uint64_t clocks :
         std::initializer_list<uint64_t>{1, 12, 13, 4096, 4097, 59659, pit_hz, 1000003}) {
        std::vector<int16_t> out = render({{0, true}}, clocks);
        EXPECT_EQ(out.size(), (clocks * 48000 + pit_hz / 2) / pit_hz) << clocks << " clocks";
    }
}

// The instants' counting from a base that moves up every 2^36 clocks: every sample and its
// phase as the plain formula gives them, on both sides of the base's moves, where the clock
// asked for lies between the last one and that one's sample, and after long stretches; and a
// trimmed period that moves on in step. The base's first move comes after some 16 hours of
// emulated time, which no test of the whole renderer reaches.
TEST(SampleInstants, AreThePlainFormulaAcrossTheBasesMoves)
{
    constexpr uint64_t move = uint64_t{1} << 36;
    struct Case {
        uint64_t start;
        std::vector<uint64_t> clocks;
    };
    const Case cases[] = {
        {0, {move - 1, move, 2 * move - 1, 2 * move, 2 * move + 1, 3 * move + 5}},
        {12345, {move - 30, move + 12344, move + 12345, 2 * move + 12350, 2 * move + 12351}},
        {7, {100, move / 2, move + 6, move + 7, move + 8, 5 * move}},
    };
    for (const Case &c : cases) {
        SampleInstants instants;
        instants.begin(c.start);
        for (uint64_t clock : c.clocks) {
            uint64_t after = 0;
            uint64_t first = instants.first_at_or_after(clock, after);
            unsigned __int128 scaled = static_cast<unsigned __int128>(clock - c.start) * 2400;
            auto want = static_cast<uint64_t>((scaled + 59658) / 59659);
            auto phase =
                static_cast<uint64_t>(static_cast<unsigned __int128>(want) * 59659 - scaled);
            ASSERT_EQ(first, want) << "clock " << clock << " from " << c.start;
            ASSERT_EQ(after, phase * 1024) << "clock " << clock << " from " << c.start;
            auto nearest = static_cast<uint64_t>((scaled * 20 + 596590) / 1193180);
            ASSERT_EQ(instants.nearest_sample(clock), nearest) << "clock " << clock;
        }
    }
    // Trimmed, over the same moves: the samples come a period apart, in 128 bits.
    SampleInstants trimmed;
    trimmed.begin(0);
    trimmed.set_trim(0.001);
    uint64_t period = trimmed.period();
    for (uint64_t clock : {move - 1, move, 2 * move - 1, 2 * move}) {
        uint64_t after = 0;
        uint64_t first = trimmed.first_at_or_after(clock, after);
        unsigned __int128 units =
            static_cast<unsigned __int128>(clock) * SampleInstants::units_per_clock;
        ASSERT_EQ(static_cast<unsigned __int128>(first) * period, units + after) << clock;
        ASSERT_LT(after, period) << clock;
    }
}

// A stretch that ends before the last clock the renderer was given (the speaker's edges held
// back while the known time moved on) has the length it ends with, not the renderer's.
TEST(Renderer, EndsAtTheStretchsEndBehindTheKnownTime)
{
    Renderer renderer;
    renderer.begin(0, false);
    renderer.set_level(1000, true);
    renderer.render_until(5000);
    renderer.finish(2000);
    EXPECT_EQ(renderer.take().size(), std::max<size_t>(5000 * 2400 / 59659 + 1 - StepTable::half,
                                                       (2000 * 48000 + 596590) / 1193180));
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
