// SDL's own cost of playing, the floor under the player's live figure: opens the default device
// as the sound card does (48 kHz, 16-bit mono, the same block) and plays silence for as long as
// the WAV file named on the command line lasts, then closes it. sound_cost runs it in place of
// the player, through the same sound server, and sets its share of a core beside the player's.
#include <SDL.h>
#include <cstdio>
#include <cstring>
#include <sndfile.h>

#include "sound/renderer.h"
#include "sound/sound_card.h"

int main(int argc, char *argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sound_sdl_alone FILE.wav\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE *file = sf_open(argv[1], SFM_READ, &info);
    if (file == nullptr || info.samplerate <= 0) {
        std::fprintf(stderr, "sound_sdl_alone: %s: %s\n", argv[1], sf_strerror(file));
        return 2;
    }
    sf_close(file);
    auto length_ms = static_cast<Uint32>(1000.0 * static_cast<double>(info.frames) /
                                         static_cast<double>(info.samplerate));
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        std::fprintf(stderr, "sound_sdl_alone: %s\n", SDL_GetError());
        return 2;
    }
    SDL_AudioSpec wanted{};
    wanted.freq = emulated::sound::output_hz;
    wanted.format = AUDIO_S16SYS;
    wanted.channels = 1;
    wanted.samples = emulated::sound::SoundCard::device_samples;
    wanted.callback = [](void *, Uint8 *stream, int length) {
        std::memset(stream, 0, static_cast<size_t>(length));
    };
    SDL_AudioSpec obtained{};
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &wanted, &obtained, 0);
    if (device == 0) {
        std::fprintf(stderr, "sound_sdl_alone: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return 2;
    }
    SDL_PauseAudioDevice(device, 0);
    SDL_Delay(length_ms);
    SDL_CloseAudioDevice(device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return 0;
}
