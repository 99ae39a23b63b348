// Turns the speaker input, a two-level signal with every edge on a PIT clock, into 48 kHz
// 16-bit sound: one value per PIT clock into libsoxr at very high quality, then the speaker
// model, then the level mapping.
//
// The resampler gets its input in blocks of a fixed number of PIT clocks counted from the
// start, whatever the pace at which emulated time arrives, so the output depends on the
// speaker signal alone: the same at every emulation speed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machine/clock.h"
#include "sound/speaker_model.h"

struct soxr;

namespace emulated::sound
{

inline constexpr int output_hz = 48000;

// The speaker input's high level, as a fraction of 16-bit full scale (the low level is 0).
// Behind the exact model's DC blocker a change of the PWM's mean level swings the output by that
// change, the carrier rides on top and the band limit adds its ringing: the widest swing found over
// the player's PWM patterns (a square wave of 6 periods of count 0 and 6 of count 21 at
// 18.9 kHz) reaches 1.24 times the high level. At 0.65 that is 0.80 of full scale, with a
// quarter to spare, and every bit below it goes to the signal. Through the pc model's band
// the carrier is gone and the bass's overshoot comes in; over square waves of any two counts
// its widest swing is 0.70 of full scale, so the same gain serves both models.
inline constexpr double high_level_gain = 0.65;

class Renderer
{
  public:
    static constexpr unsigned block_clocks = 4096;  // about 3.4 ms of emulated time
    // The room for samples taken when the renderer is made: those of 80 blocks, and the tail.
    static constexpr size_t samples_room = 16384;

    explicit Renderer(SpeakerKind speaker = SpeakerKind::exact);
    ~Renderer();
    Renderer(const Renderer &) = delete;
    Renderer &operator=(const Renderer &) = delete;

    // Empty when the resampler could be set up ("out of memory" when there is too little).
    const std::string &error() const { return error_; }

    // The rendered stretch starts at `clock` with the speaker input at `high`.
    void begin(uint64_t clock, bool high);
    // The speaker input is `high` from `clock` on. Clocks never go below the last one given.
    void set_level(uint64_t clock, bool high);
    // Every clock before `clock` is known: render them (in whole blocks).
    void render_until(uint64_t clock);
    // The rendered stretch ends before `clock`: render all of it and the resampler's tail.
    void finish(uint64_t clock);

    bool begun() const { return begun_; }
    bool finished() const { return finished_; }
    uint64_t cursor() const { return cursor_; }

    // The samples made since the last call (moved out).
    std::vector<int16_t> take();
    // The same into `into`, whose room the renderer keeps for its next samples: no allocation
    // while the room lasts, and a call after every block keeps it in use.
    void take(std::vector<int16_t> &into);

  private:
    void fill_until(uint64_t clock);
    void resample(const float *input, size_t length);
    void emit(const double *samples, size_t count);

    std::string error_;
    soxr *resampler_ = nullptr;
    void *held_for_resampler_ = nullptr;  // memory for the resampler's first blocks
    SpeakerModel speaker_;
    bool begun_ = false;
    bool finished_ = false;
    bool high_ = false;
    uint64_t cursor_ = 0;  // the next clock to put into the block
    std::vector<float> block_;
    size_t block_used_ = 0;
    std::vector<double> resampled_;
    std::vector<int16_t> samples_;
};

// 16-bit PCM of a sample of sound, rounded to nearest and held at full scale.
int16_t to_pcm16(double value);

}  // namespace emulated::sound
