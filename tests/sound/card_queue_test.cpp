// The sound card's queue in emulated time, without a device: a renderer that hands over bursts
// of 21 ms (coarser than the render thread's: the harder case), its samples at the instants
// that the queue's trim asks for, and a device that takes blocks of 1,024 samples by a clock of
// its own. The level, the trim that follows the device, the gaps, the bound and the break, all
// in counted samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "sound/card_queue.h"

using namespace emulated::sound;

namespace
{

constexpr double rate = 48000;
constexpr size_t burst = 1023;  // 21.3 ms
constexpr size_t block = 1024;  // the device's buffer
// The device starts once three bursts are in: two and a block would leave it nothing when a
// block comes just before a burst.
const CardQueue::Timing timing{48000, 45, 100};

// Drives a queue in emulated time. The renderer delivers one burst every 21.3 ms of machine time
// (from the start, or as a backlog once it is late), its samples 1 + trim machine samples apart
// (the trim as the queue last gave it, as the render thread takes it); the device takes a block
// every 1,024 samples of its own clock, which runs `device_ppm` fast.
class Bench
{
  public:
    explicit Bench(double device_ppm) : device_period_(block / (rate * (1 + device_ppm * 1e-6))) {}

    CardQueue queue{timing};
    // By default a ramp that counts the machine's samples (modulo 20,000), so that what the
    // device plays says which of them it is.
    std::function<int16_t(size_t)> source = [](size_t i) {
        return static_cast<int16_t>(i % 20000);
    };
    std::vector<int16_t> played;    // what the device played since the start
    std::vector<size_t> levels;     // the ring after each block the device took
    std::vector<double> times;      // when the device took each block
    double render_late_until = -1;  // the renderer gets no processor before this
    double device_held_until = -1;  // the device's thread gets none before this

    // Runs both sides until `until` seconds of host time.
    void run(double until)
    {
        std::vector<int16_t> samples;
        std::vector<int16_t> out(block);
        for (;;) {
            // A late renderer delivers its backlog at once when it gets the processor again.
            double burst_at = std::max(burst_clock_, render_late_until);
            if (std::min(burst_at, next_block_) >= until) {
                return;
            }
            if (burst_at <= next_block_) {
                samples.clear();
                double step = 1 + queue.trim();
                double burst_end = burst_clock_ * rate;
                for (; instant_ < burst_end; instant_ += step) {
                    samples.push_back(source(static_cast<size_t>(instant_)));
                }
                queue.push(samples.data(), samples.size(), burst_at);
                burst_clock_ += burst / rate;
                if (!started_ && queue.primed()) {
                    started_ = true;
                    next_block_ = burst_at;
                }
            } else {
                step_device(out);
            }
        }
    }

    // How far the device plays behind the machine, in samples, on average over `blocks`
    // blocks from `first`: the sample the machine made when the device took a block, less the
    // machine's sample that begins that block (the ramp source).
    double behind(size_t first, size_t blocks) const
    {
        double sum = 0;
        for (size_t b = first; b < first + blocks; b++) {
            auto machine = static_cast<size_t>(times[b] * rate);
            auto playing = static_cast<size_t>(played[b * block]);
            sum += static_cast<double>((machine + 20000 - playing % 20000) % 20000);
        }
        return sum / static_cast<double>(blocks);
    }
    size_t blocks_by(double seconds) const { return static_cast<size_t>(seconds * rate / block); }

  private:
    void step_device(std::vector<int16_t> &out)
    {
        if (!started_) {
            next_block_ += device_period_;
            return;
        }
        if (next_block_ < device_held_until) {
            next_block_ = device_held_until;
            return;
        }
        queue.pull(out.data(), block, next_block_);
        played.insert(played.end(), out.begin(), out.end());
        levels.push_back(queue.level());
        times.push_back(next_block_);
        next_block_ += device_period_;
    }

    double device_period_;
    double burst_clock_ = burst / rate;
    double next_block_ = 0;
    double instant_ = 0;  // the next sample's, in machine samples
    bool started_ = false;
};

double ms(double samples)
{
    return samples / rate * 1000;
}

// Sound cards run a few hundred ppm off; the trim follows up to 2,000 ppm without a gap, and
// the delay does not grow, however long the sound.
TEST(CardQueue, HoldsItsDelayAgainstTheDevicesClock)
{
    for (double ppm : {0.0, 960.0, -960.0, 1800.0, -1800.0}) {
        SCOPED_TRACE(ppm);
        Bench bench(ppm);
        bench.run(120);
        CardQueue::Counts counts = bench.queue.counts();
        EXPECT_EQ(counts.underruns, 0u);
        EXPECT_EQ(counts.dropped_late + counts.dropped_full + counts.skipped, 0u);
        // The trim settles on the device's rate: a fast device gets more samples.
        EXPECT_NEAR(bench.queue.trim() * 1e6, -ppm, 100);
        // The delay after the first seconds and at the end: the same within a few ms.
        size_t second = bench.blocks_by(1);
        double early = bench.behind(2 * second, 5 * second);
        double late = bench.behind(bench.levels.size() - 5 * second, 5 * second);
        size_t low = *std::min_element(bench.levels.begin(), bench.levels.end());
        std::printf("device %+5.0f ppm: trim %+6.0f ppm, delay %.1f ms early, %.1f ms at the "
                    "end; at least %.1f ms left after a block\n",
                    ppm, bench.queue.trim() * 1e6, ms(early), ms(late), ms(low));
        EXPECT_NEAR(ms(late), ms(early), 5.0);
        EXPECT_GT(ms(low), 5.0);
    }
}

// A render 70 ms late is a gap, and the sound goes on where the machine is: what
// the device missed is skipped, and the level is back at once.
TEST(CardQueue, ALateRenderIsAGapNotADelay)
{
    Bench bench(0);
    bench.run(2);
    size_t before = bench.played.size();
    bench.render_late_until = 2.070;
    bench.run(4);
    CardQueue::Counts counts = bench.queue.counts();
    EXPECT_EQ(counts.underruns, 1u);
    EXPECT_GT(ms(counts.missed), 20.0);
    EXPECT_GE(static_cast<double>(counts.skipped + counts.dropped_late), 0.9 * counts.missed);
    // How far the device is behind the machine: about the same after the gap as before it
    // (70 ms more without the skip).
    size_t second = bench.blocks_by(1);
    double before_gap = bench.behind(before / block - second, second);
    double after_gap = bench.behind(bench.levels.size() - second, second);
    std::printf("behind the machine: %.1f ms before the gap, %.1f ms after it\n", ms(before_gap),
                ms(after_gap));
    EXPECT_NEAR(ms(after_gap), ms(before_gap), 10.0);
}

// The device's thread held up for 3 s (the process was stopped, say) while the machine goes
// on: on its return the device plays what the machine plays now, not the 3 s it missed.
TEST(CardQueue, SoundTooLateIsDropped)
{
    Bench bench(0);
    bench.run(1);
    bench.device_held_until = 4;
    bench.run(6);
    CardQueue::Counts counts = bench.queue.counts();
    EXPECT_GT(ms(counts.dropped_late + counts.dropped_full), 2800.0);
    size_t after = *std::max_element(bench.levels.end() - 50, bench.levels.end());
    EXPECT_LE(after, 100 * 48u);
    EXPECT_EQ(counts.underruns, 0u);
}

// After a break the device plays silence from its next block on, with the ring still full and
// the renderer still delivering.
TEST(CardQueue, ABreakSilencesTheNextBlock)
{
    Bench bench(0);
    bench.run(1);
    ASSERT_GT(bench.queue.level(), 0u);
    bench.queue.silence_now();
    size_t from = bench.played.size();
    bench.run(1.5);
    ASSERT_GT(bench.played.size(), from);
    EXPECT_TRUE(std::all_of(bench.played.begin() + static_cast<long>(from), bench.played.end(),
                            [](int16_t s) { return s == 0; }));
    EXPECT_EQ(bench.queue.level(), 0u);
}

}  // namespace
