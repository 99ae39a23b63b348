// The end of the process, however it comes: the machine is stopped, the speaker's files are
// completed and the trace gets its last line, with the state the machine is left in.
#pragma once

#include <csignal>

namespace emulated
{

// What a break is on the host: Ctrl-C, and the ways a session or the system asks a program
// to end.
inline constexpr int break_signals[] = {SIGINT, SIGTERM, SIGHUP};

// Gives a signal our handler, unless the parent told us to ignore it: a background job's
// Ctrl-C, for one, must go on doing nothing. With `restart`, a system call that the signal
// interrupts goes on afterwards; without, it fails with EINTR.
void take_signal(int signal_number, void (*handler)(int), bool restart);

// From now on every signal that ends a process by default, the breaks included, ends the
// machine first and then the process, by that same signal (with on_ending_signal).
void end_machine_on_signals();
void on_ending_signal(int signal_number);
// One of those signals has come and waits, held, to be taken: what would wait any longer for
// something else gives way to it.
bool ending_signal_pending();

// The machine's end has begun: whatever waits now waits a moment at most.
bool machine_ending();

// How long a process that a signal ends still renders the sound it has been given.
inline constexpr int signal_end_patience_s = 1;

// Stops the machine, completes the speaker's files and writes the trace's last line. At the
// regular end it waits for the sound however long that takes, unless a signal that ends the
// process comes meanwhile: the process then ends by it, the record cut where it stood. Returns
// the status to exit with: `status`, or 2 where it was 0 but a record of the run (the trace,
// the capture) could not be written in full. Runs once; a later call returns the first
// result. Every signal is held from here on, so that nothing cuts the end short.
int end_machine(bool by_signal, int status);

// Ends the machine, then the process by `signal_number`.
[[noreturn]] void die_by(int signal_number);

// A run that cannot start once files are open: ends the machine (the trace says so) and the
// process with status 2.
[[noreturn]] void fail_to_start();

}  // namespace emulated
