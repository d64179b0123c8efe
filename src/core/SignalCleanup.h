// SignalCleanup: what Ctrl-C (SIGINT), SIGTERM and SIGHUP must undo before the program ends as
// these signals normally end it: the hidden temporary files of outputs not yet complete are
// removed and a terminal whose echo was switched off gets its settings back.
//
// InstallSignalCleanup is called once by a program's main; a signal its parent set to be ignored
// (nohup, a background job) stays ignored. The registries are fixed tables read by the handler,
// which only calls async-signal-safe functions (unlink, tcsetattr, sigaction, raise). Nothing
// throws.
#pragma once

#include <signal.h>
#include <termios.h>

namespace kelm {

void InstallSignalCleanup();

// Blocks the three signals in the calling thread for its lifetime, so that creating a file and
// registering it (or renaming it into place and forgetting it) happen as one step.
class TSignalBlock {
 public:
  TSignalBlock();
  ~TSignalBlock();
  TSignalBlock(const TSignalBlock&) = delete;
  TSignalBlock& operator=(const TSignalBlock&) = delete;

 private:
  sigset_t FOld;
};

// A temporary file to remove on a signal. Returns its slot, -1 when the table is full (the file is
// then only removed by its owner's destructor).
int RegisterTempFile(const char* Path);
void ForgetTempFile(int Slot);

// The settings to give back to the terminal Fd on a signal, while echo is off.
void RegisterTerminal(int Fd, const termios& Settings);
void ForgetTerminal();

}  // namespace kelm
