#include "sound/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <soxr.h>

namespace emulated::sound
{

namespace
{

constexpr size_t resampled_room = 8192;  // far more than one block's 165 samples and the tail

// libsoxr takes its memory with malloc and goes on without looking when it gets none, both
// when it is made (about 550 KB) and over its first blocks (about 250 KB more). Before it is
// made, this much must be free; after, as much stays held for it until its first block.
constexpr size_t resampler_room = 2 * 1024 * 1024;

}  // namespace

int16_t to_pcm16(double value)
{
    double scaled = std::nearbyint(value * 32767.0);
    return static_cast<int16_t>(std::clamp(scaled, -32767.0, 32767.0));
}

Renderer::Renderer(SpeakerKind speaker)
    : speaker_(speaker, output_hz), block_(block_clocks), resampled_(resampled_room)
{
    samples_.reserve(samples_room);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT64_I);
    // Very high quality, linear phase, and no roll-off: with its default small roll-off the
    // response is already 0.0016 dB down at 20 kHz, which alone would limit the agreement with
    // the exact signal to about 75 dB wherever the PWM carrier sits high in the band.
    soxr_quality_spec_t quality =
        soxr_quality_spec(SOXR_VHQ, SOXR_LINEAR_PHASE | SOXR_ROLLOFF_NONE);
    // One thread: the renderer has its own, and more would not make the output any different.
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    void *room = std::malloc(resampler_room);
    if (room == nullptr) {
        error_ = "out of memory";
        return;
    }
    std::free(room);
    soxr_error_t failure = nullptr;
    resampler_ = soxr_create(clocks_per_second, output_hz, 1, &failure, &io, &quality, &runtime);
    if (failure != nullptr) {
        error_ = failure;
        resampler_ = nullptr;
        return;
    }
    held_for_resampler_ = std::malloc(resampler_room / 2);
    if (held_for_resampler_ == nullptr) {
        error_ = "out of memory";
    }
}

Renderer::~Renderer()
{
    soxr_delete(resampler_);
    std::free(held_for_resampler_);
}

void Renderer::begin(uint64_t clock, bool high)
{
    begun_ = true;
    cursor_ = clock;
    high_ = high;
}

void Renderer::set_level(uint64_t clock, bool high)
{
    fill_until(clock);
    high_ = high;
}

void Renderer::render_until(uint64_t clock)
{
    fill_until(clock);
}

void Renderer::finish(uint64_t clock)
{
    if (finished_) {
        return;
    }
    if (begun_) {
        fill_until(clock);
        resample(block_.data(), block_used_);
        block_used_ = 0;
        // The tail: what the resampler still holds once it is told the input has ended.
        if (resampler_ != nullptr) {
            for (;;) {
                size_t made = 0;
                soxr_process(resampler_, nullptr, 0, nullptr, resampled_.data(), resampled_.size(),
                             &made);
                if (made == 0) {
                    break;
                }
                emit(resampled_.data(), made);
            }
        }
    }
    finished_ = true;
}

std::vector<int16_t> Renderer::take()
{
    std::vector<int16_t> taken;
    taken.swap(samples_);
    return taken;
}

void Renderer::take(std::vector<int16_t> &into)
{
    into.clear();
    into.swap(samples_);
}

void Renderer::fill_until(uint64_t clock)
{
    if (!begun_ || finished_) {
        return;
    }
    float value = high_ ? 1.0f : 0.0f;
    while (cursor_ < clock) {
        size_t run = std::min<uint64_t>(clock - cursor_, block_clocks - block_used_);
        std::fill_n(block_.data() + block_used_, run, value);
        block_used_ += run;
        cursor_ += run;
        if (block_used_ == block_clocks) {
            resample(block_.data(), block_used_);
            block_used_ = 0;
        }
    }
}

void Renderer::resample(const float *input, size_t length)
{
    if (resampler_ == nullptr) {
        return;
    }
    std::free(held_for_resampler_);
    held_for_resampler_ = nullptr;
    while (length > 0) {
        size_t taken = 0;
        size_t made = 0;
        soxr_process(resampler_, input, length, &taken, resampled_.data(), resampled_.size(),
                     &made);
        emit(resampled_.data(), made);
        if (taken == 0 && made == 0) {
            break;  // a resampler that neither takes nor gives: not ours to loop on
        }
        input += taken;
        length -= taken;
    }
}

void Renderer::emit(const double *samples, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        samples_.push_back(to_pcm16(high_level_gain * speaker_(samples[i])));
    }
}

}  // namespace emulated::sound
