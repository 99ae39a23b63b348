// bliptune: plays an 8-bit mono WAV file through the PC speaker.
//
// The speaker knows only two levels, so every sample becomes a pulse: timer channel 0
// interrupts once per sample, and the handler writes the sample, scaled beforehand to a count
// of 0 to 63, into timer channel 2. Channel 2 runs in mode 0, whose output (the speaker input)
// goes low at each count written and high again count + 1 timer clocks later, so the low part
// of every sample period grows with the sample.
//
// main loads and converts the file, sets the machine up, watches the position and puts the
// machine back as it found it. It shares four globals with the handler and takes no lock: the
// handler runs with interrupts disabled and is the only writer of wave_ptr while installed.

#include <stdint.h>
#include <stdio.h>

#include "hardware.h"

sample_pointer wave_data;  // the whole file; from byte 44 on, counts of 0 to 63
uint32_t wave_size;        // size of the file in bytes, header included
shared_u32 wave_ptr;       // index of the next byte to play
isr_pointer old_pit_isr;   // what was on vector 8 before us; called on every interrupt

static const uint32_t first_sample = 44;       // the canonical WAV header's length
static const uint32_t sample_rate_field = 24;  // offset of the header's sample rate
static const uint32_t largest_file = 65535;    // the buffer is requested with a 16-bit count
static const uint32_t lowest_rate = 19;        // below it the divisor does not fit 16 bits
static const uint32_t highest_rate = 48000;    // above it the interrupts starve the machine

// One timer interrupt: play the next byte, then hand the interrupt on to the previous handler,
// which acknowledges it to the interrupt controller.
void INTERRUPT new_pit_isr(...)
{
    if (wave_ptr < wave_size) {
        uint8_t count = wave_data[wave_ptr];
        wave_ptr = wave_ptr + 1;
        outportb(0x42, count);
    }
    call_isr(old_pit_isr);
}

// A file we will not play: say why, close it, and leave with -1 (exit status 255).
static int refuse(FILE *file, const char *message, const char *name)
{
    printf(message, name);
    fclose(file);
    return -1;
}

int main(int argc, char *argv[])
{
    if (argc < 2) {
        printf("Usage: bliptune.exe filename.wav (must be 8-bit mono, under 18.9 kHz)\n");
        return 0;
    }

    // Load the whole file into one buffer.
    FILE *file = open_file(argv[1], "rb");
    if (file == NULL) {
        printf("Error: Can't open %s\n", argv[1]);
        return -1;
    }
    fseek(file, 0, SEEK_END);
    long measured = ftell(file);
    fseek(file, 0, SEEK_SET);
    if (measured < 0) {
        return refuse(file, "Error: Can't read %s\n", argv[1]);
    }
    if (measured == 0) {
        return refuse(file, "Error: Can't allocate RAM for sample\n", argv[1]);
    }
    if ((unsigned long)measured > largest_file) {
        return refuse(file, "Error: %s is too large (65535 bytes at most)\n", argv[1]);
    }
    if ((unsigned long)measured < sample_rate_field + 4) {
        return refuse(file, "Error: %s is too short (28 bytes at least)\n", argv[1]);
    }
    wave_size = (uint32_t)measured;
    wave_data = sample_alloc((uint16_t)wave_size);
    if (!wave_data) {
        return refuse(file, "Error: Can't allocate RAM for sample\n", argv[1]);
    }
    size_t delivered = sample_fread(wave_data, (uint16_t)wave_size, file);
    fclose(file);
    if (delivered != wave_size) {
        sample_free(wave_data);
        printf("Error: Can't read %s\n", argv[1]);
        return -1;
    }

    uint32_t sample_rate = (uint32_t)wave_data[sample_rate_field] |
                           (uint32_t)wave_data[sample_rate_field + 1] << 8 |
                           (uint32_t)wave_data[sample_rate_field + 2] << 16 |
                           (uint32_t)wave_data[sample_rate_field + 3] << 24;
    printf("Playing %s ", argv[1]);
    printf("(%lu bytes, ", (unsigned long)wave_size);
    printf("%lu hz)\n", (unsigned long)sample_rate);

    // Turn every sample into a pulse width: 256 byte values onto the 64 clocks of a sample
    // period at 18.9 kHz.
    wave_ptr = first_sample;
    for (uint32_t i = wave_ptr; i < wave_size; i++) {
        wave_data[i] = wave_data[i] / 4;
    }

    // The divisor comes first: a rate we refuse leaves every port and the vector untouched.
    if (sample_rate < lowest_rate || sample_rate > highest_rate) {
        sample_free(wave_data);
        printf("Error: Sample rate must be 19 to 48000 hz\n");
        return -1;
    }
    // Without the timer's interrupt nothing would play and main would wait for the end for
    // good: another program can have masked it or kept it for itself. The machine finds out
    // without changing anything.
    if (!timer_interrupt_arrives()) {
        sample_free(wave_data);
        printf("Error: The timer's interrupt does not arrive\n");
        return -1;
    }
    // A slow PC, or one whose previous handler takes long, serves fewer interrupts than the
    // highest rate; past its limit playback runs slow or main never gets to the restore. The
    // machine says what it serves, and leaves the timer as it found it after it has looked.
    uint32_t served = highest_served_rate();
    if (sample_rate > served) {
        sample_free(wave_data);
        printf("Error: This PC can play at most %lu hz\n", (unsigned long)served);
        return -1;
    }
    uint32_t period = pit_input_hz / sample_rate;
    defer_break();
    // The previous handler counts a tick of the time of day for every sample; the clock is
    // set right once playback is over.
    note_time_of_day();

    // Channel 0 interrupts once per sample; channel 2 waits in mode 0 for the handler's counts;
    // the speaker follows channel 2. The handler goes on the vector last, when all it uses is set.
    outportb(0x43, 0x36);
    outportb(0x40, (uint8_t)(period & 0xFF));
    outportb(0x40, (uint8_t)((period >> 8) & 0xFF));
    outportb(0x43, 0x90);
    outportb(0x61, inportb(0x61) | 0x03);
    old_pit_isr = getvect(8);
    setvect(8, new_pit_isr);

    // Watch the handler play. Printing only a changed position keeps the output to what the
    // eye can see on the console, and to a sane size when it is redirected.
    uint32_t shown = 0;  // no position is 0: the first one always shows
    for (;;) {
        uint32_t position = wave_ptr;
        if (position >= wave_size || break_requested()) {
            break;
        }
        if (position != shown) {
            printf("%lu\r", (unsigned long)position);
            shown = position;
        }
    }

    // Put the machine back: the standard timer rate while our handler is still on the vector,
    // then the previous handler, then the speaker off; the buffer goes once nothing reads it.
    outportb(0x43, 0x36);
    outportb(0x40, 0);
    outportb(0x40, 0);
    setvect(8, old_pit_isr);
    outportb(0x61, inportb(0x61) & 0xFC);
    mend_time_of_day(period);
    sample_free(wave_data);

    if (break_requested()) {
        printf("\n");
    }
    resume_break();
    return 0;
}
