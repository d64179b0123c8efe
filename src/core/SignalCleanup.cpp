/*
 * Keeps fixed tables of temporary paths and saved terminal settings, which the handler for SIGINT,
 * SIGTERM and SIGHUP reads. The handler unlinks each ready path, restores the terminal, then
 * re-raises the signal with its default action. Registration claims a slot through an atomic
 * state, so the handler never reads half-written data.
 */
#include "core/SignalCleanup.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iterator>

namespace kelm {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

enum TSlotState : int { kFree, kFilling, kReady };

struct TTempSlot {
  std::atomic<int> State{kFree};
  char Path[PATH_MAX];
};

// A few outputs at a time at most (one per signature under way).
TTempSlot gTemps[16];

std::atomic<bool> gTerminalSaved{false};
int gTerminalFd = -1;
termios gTerminal{};

void OnSignal(int Signal) {
  for (TTempSlot& s : gTemps) {
    // Only kReady slots are read; the acquire pairs with the release in RegisterTempFile, so the
    // path is fully copied.
    if (s.State.load(std::memory_order_acquire) == kReady) {
      unlink(s.Path);
    }
  }
  if (gTerminalSaved.load(std::memory_order_acquire)) {
    tcsetattr(gTerminalFd, TCSANOW, &gTerminal);
  }
  // End as the signal would have ended the program: its status tells the caller what happened.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(Signal, &dfl, nullptr);
  // The signal stays blocked while its handler runs, so it takes effect, with the default action,
  // once the handler returns.
  raise(Signal);
}

}  // namespace

void InstallSignalCleanup() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) {
    return;
  }
  for (int sig : kSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction act {};
    act.sa_handler = OnSignal;
    sigemptyset(&act.sa_mask);
    for (int other : kSignals) {
      sigaddset(&act.sa_mask, other);
    }
    sigaction(sig, &act, nullptr);
  }
}

TSignalBlock::TSignalBlock() {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : kSignals) {
    sigaddset(&block, sig);
  }
  pthread_sigmask(SIG_BLOCK, &block, &FOld);
}

TSignalBlock::~TSignalBlock() {
  pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
}

int RegisterTempFile(const char* Path) {
  if (std::strlen(Path) >= PATH_MAX) {
    return -1;
  }
  for (int i = 0; i < static_cast<int>(std::size(gTemps)); ++i) {
    int expected = kFree;
    // The compare-exchange lets only one thread claim a free slot; kFilling keeps the handler off
    // it until strcpy ends.
    if (gTemps[i].State.compare_exchange_strong(expected, kFilling)) {
      std::strcpy(gTemps[i].Path, Path);
      gTemps[i].State.store(kReady, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void ForgetTempFile(int Slot) {
  if (Slot >= 0 && Slot < static_cast<int>(std::size(gTemps))) {
    gTemps[Slot].State.store(kFree, std::memory_order_release);
  }
}

void RegisterTerminal(int Fd, const termios& Settings) {
  // Clearing the flag first keeps the handler from restoring settings while Fd and Settings are
  // half written.
  gTerminalSaved.store(false, std::memory_order_release);
  gTerminalFd = Fd;
  gTerminal = Settings;
  gTerminalSaved.store(true, std::memory_order_release);
}

void ForgetTerminal() {
  gTerminalSaved.store(false, std::memory_order_release);
}

}  // namespace kelm
