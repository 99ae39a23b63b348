// The sound card's queue in emulated time, without a device: a renderer that hands over bursts
// of 21 ms (coarser than the render thread's: the harder case), and a device that takes blocks
// of 1,024 samples by a clock of its own. The level, the trim that follows the device, the gaps,
// the bound and the break, all in counted samples.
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
const CardQueue::Timing timing{48000, 40, 100};

// Drives a queue in emulated time. The renderer delivers one burst every 21.3 ms of machine time
// (from the start, or as a backlog once it is late); the device takes a block every 1,024
// samples of its own clock, which runs `device_ppm` fast.
class Bench
{
  public:
    explicit Bench(double device_ppm) : device_period_(block / (rate * (1 + device_ppm * 1e-6)))
    {
        EXPECT_EQ(queue.error(), "");
    }

    CardQueue queue{timing};
    // By default a ramp that counts the samples (modulo 20,000), so that what the device plays
    // says which sample it is.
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
        std::vector<int16_t> samples(burst);
        std::vector<int16_t> out(block);
        for (;;) {
            // A late renderer delivers its backlog at once when it gets the processor again.
            double burst_at = std::max(burst_clock_, render_late_until);
            if (std::min(burst_at, next_block_) >= until) {
                return;
            }
            if (burst_at <= next_block_) {
                for (size_t i = 0; i < burst; i++) {
                    samples[i] = source(produced_ + i);
                }
                produced_ += burst;
                queue.push(samples.data(), burst, burst_at);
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

    size_t produced() const { return produced_; }

    // How far the device plays behind the machine, in samples, on average over `blocks`
    // blocks from `first`: the sample the machine made when the device took a block, less the
    // first sample of that block (the ramp source: the trim's resampler only interpolates it).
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
    size_t produced_ = 0;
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

// The trim bends the rate and nothing else: a 1 kHz tone through a device 1,800 ppm fast stays
// clean to better than 80 dB. Per 10 ms, a least squares fit of the tone with a level and a
// phase that may change smoothly (the trim moves the tone by some 2 Hz) leaves the residual.
TEST(CardQueue, TheTrimLeavesAToneClean)
{
    Bench bench(1800);
    bench.source = [](size_t i) {
        return static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 1000 * i / rate)));
    };
    bench.run(20);
    ASSERT_GT(bench.played.size(), 19 * 48000u);
    constexpr int terms = 6;  // sin and cos, times 1, t and t squared
    const size_t window = 480;
    auto basis = [&](size_t from, size_t i, double *f) {
        double t = (static_cast<double>(i) - window / 2.0) / window;
        double w = 2 * M_PI * 1000 * static_cast<double>(from + i) / rate;
        double power = 1;
        for (int k = 0; k < terms; k += 2) {
            f[k] = power * std::sin(w);
            f[k + 1] = power * std::cos(w);
            power *= t;
        }
    };
    double worst = 0;
    for (size_t from = 48000; from + window <= bench.played.size(); from += window) {
        double a[terms][terms + 1] = {};
        double f[terms];
        for (size_t i = 0; i < window; i++) {
            basis(from, i, f);
            for (int r = 0; r < terms; r++) {
                for (int c = 0; c < terms; c++) {
                    a[r][c] += f[r] * f[c];
                }
                a[r][terms] += f[r] * bench.played[from + i];
            }
        }
        for (int p = 0; p < terms; p++) {
            for (int r = p + 1; r < terms; r++) {
                double factor = a[r][p] / a[p][p];
                for (int c = p; c <= terms; c++) {
                    a[r][c] -= factor * a[p][c];
                }
            }
        }
        double x[terms];
        for (int r = terms - 1; r >= 0; r--) {
            x[r] = a[r][terms];
            for (int c = r + 1; c < terms; c++) {
                x[r] -= a[r][c] * x[c];
            }
            x[r] /= a[r][r];
        }
        double error = 0, signal = 0;
        for (size_t i = 0; i < window; i++) {
            basis(from, i, f);
            double fit = 0;
            for (int k = 0; k < terms; k++) {
                fit += x[k] * f[k];
            }
            error += std::pow(bench.played[from + i] - fit, 2);
            signal += fit * fit;
        }
        worst = std::max(worst, error / signal);
    }
    double db = -10 * std::log10(worst);
    std::printf("tone through the trim: %.1f dB signal to residual (worst 10 ms)\n", db);
    EXPECT_GT(db, 80.0);
}

}  // namespace
