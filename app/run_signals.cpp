#include "app/run_signals.h"

#include <signal.h>

#include <csignal>
#include <initializer_list>

namespace {

volatile std::sig_atomic_t gStopSignal = 0;

void onStopSignal(int sig) {
  gStopSignal = sig;
}

}  // namespace

void runSignalsInstall() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // SIGHUP and SIGQUIT too: a closed terminal or a dropped connection stops the run as cleanly.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    // A signal the caller set to be ignored (as a shell does for background jobs, and nohup for
    // SIGHUP) stays ignored.
    struct sigaction previous {};
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  // A write past the file-size limit then fails with EFBIG, which the writer handles like a full
  // disk, instead of ending the process in the middle of a row.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

bool runInterrupted() {
  return gStopSignal != 0;
}

int runInterruptSignal() {
  return gStopSignal;
}

void runInterruptSet(int sig) {
  gStopSignal = sig;
}

void runSignalsReraise() {
  const int sig = gStopSignal;
  if (sig == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}
