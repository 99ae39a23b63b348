// All that the player sees of a machine.
//
// The player (PROGRAM/bliptune.cpp) is written once and built against one of three back ends:
//   hardware/emulated/  an IBM PC of our own, emulated on a Linux host (the default build):
//                       the machine, its sound and the process around them (its README);
//                       or the same machine and sound in a web page, with the page as its
//                       host (hardware/emulated/web/, BLIPTUNE_WEB defined)
//   hardware/dos/       a real PC in real mode under MS-DOS (BLIPTUNE_DOS defined)
//
// Each back end provides exactly these names, and nothing else reaches the player:
//
//   outportb(port, value), inportb(port)
//       one-byte I/O port output and input.
//   pit_input_hz
//       the timer's input clock, 1,193,180 Hz on every IBM PC compatible.
//
//   isr_pointer
//       a pointer to an interrupt handler: what a vector holds (on DOS a segment:offset pair).
//   INTERRUPT
//       written before the name of a function of ours that is to be an interrupt handler:
//       void INTERRUPT new_pit_isr(...);
//   getvect(vector) -> isr_pointer, setvect(vector, handler)
//       read and replace a whole interrupt vector; setvect takes either an isr_pointer that
//       getvect gave or one of our own INTERRUPT functions.
//   call_isr(handler)
//       call a previous handler the way the processor enters it: flags pushed, interrupts
//       disabled, back here by its return from interrupt. It is the handler's last step: on DOS
//       the interrupt entry jumps to it once the handler has returned, with the stack as the
//       interrupt left it, so that its return from interrupt goes straight back to the
//       interrupted code, as the call followed by our own return would.
//
//   shared_u32
//       an unsigned 32-bit variable shared between main and the interrupt handler: every read
//       fetches the whole current value in one access, every write stores it in one access.
//
//   sample_pointer
//       the sample buffer: indexable with wave_data[i] for reading and writing a byte; on DOS a
//       block outside the program's own segment.
//   sample_alloc(size) -> sample_pointer (null when size is 0 or no memory), sample_free(p),
//   sample_fread(p, size, file) -> bytes read
//       the buffer's allocation, release and filling from an open file; size is a 16-bit count.
//
//   open_file(name, mode) -> FILE *
//       fopen, except that a name which is not a file (a directory) cannot be opened, as on DOS,
//       and that on the emulated PC the open never waits: a fifo or a device opens at once as a
//       stream that can be neither measured nor read.
//
//   highest_served_rate() -> Hz
//       the highest rate of timer interrupts at which our handler, chained to the handlers now
//       on vector 8, still leaves main a good share of the processor; 18 (below every rate we
//       play) where none. On DOS it is measured on the machine itself, with timer channel 0 set
//       to a low rate for a fraction of a second and then back as it was found, vector 8 and
//       port 0x61 untouched (hardware/dos/pc.h says how, and where it can be wrong); where
//       another program writes channel 0 meanwhile, it says "Error: Another program sets the
//       timer" itself and ends the program with status 255, the machine put back first. The
//       emulated PC serves any rate its player accepts: 48,000.
//
//   timer_interrupt_arrives() -> bool
//       whether the interrupts of timer channel 0 reach the handlers on vector 8 and the BIOS
//       counts them; found out within about a second, and with nothing in the machine changed.
//       On DOS a masked interrupt request (at the interrupt controller), or a handler that
//       keeps the interrupts from the BIOS, gives no; the emulated PC's always arrive.
//
//   note_time_of_day(), mend_time_of_day(period)
//       the BIOS time of day: its tick count (0040:006C) and midnight flag (0040:0070).
//       note_time_of_day() remembers them just before channel 0 is set to `period` clocks per
//       interrupt; mend_time_of_day(period), once main has put channel 0 at the standard rate
//       and vector 8 back, sets them to what the BIOS would have counted in the same real time
//       (65,536 clocks per tick): on DOS from the interrupts that came meanwhile, `period`
//       clocks each, and the time around them, measured on the timer, and a day that this
//       passes ends as the BIOS ends one (the count back to 0, the flag set). On DOS the mend
//       also puts channel 0 back in the mode and at the count it was found in, its next
//       interrupt where it was due, and port 0x61's bits 0 and 1 as they were. Main calls them
//       with no interrupt handler of its own installed. highest_served_rate() mends the clock
//       after its probe the same way.
//
//   defer_break(), break_requested(), resume_break()
//       from defer_break() on, the user's break key (Ctrl-C, Ctrl-Break; on the host SIGINT,
//       SIGTERM and SIGHUP) only asks playback to stop, so that the machine can be restored
//       first. resume_break() gives the break key its usual effect back; a break that came in
//       the meantime then ends the program as that break would have (standard output written
//       out first).
#pragma once

#if defined(BLIPTUNE_DOS)
#include "dos/pc.h"
#elif defined(BLIPTUNE_WEB)
#include "emulated/web/pc.h"
#else
#include "emulated/host/pc.h"
#endif
