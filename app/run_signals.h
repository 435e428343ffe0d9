#pragma once
// A clean stop on SIGINT, SIGTERM, SIGHUP and SIGQUIT: the handler only records the signal. The
// input reader stops after the frame it is handing out and keeps the interrupted input; main
// writes and closes the output, then ends the process by the same signal, so the caller sees how
// the run ended.

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGQUIT (system calls interrupted by it
// are restarted); a signal that is ignored when the program starts stays ignored. SIGXFSZ is
// ignored, so that a write past the file-size limit fails (EFBIG) instead of ending the process.
void runSignalsInstall();

// True once a stop was asked for.
bool runInterrupted();

// The signal that asked for the stop, 0 when none did.
int runInterruptSignal();

// Records a stop as the handler does (sig: the signal's number); 0 clears the record. No caller
// in the program; kept as library API, so that a stop can be asked for without a signal (the
// tests do).
void runInterruptSet(int sig);

// When a stop was asked for: restores the signal's default action and raises it again, which
// ends the process. Returns only when no stop was asked for (or the signal does not end it).
void runSignalsReraise();
