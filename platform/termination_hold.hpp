#pragma once

// SIGTERM and SIGINT end a host at once, as their default action does, except
// while a TerminationHold exists: then the signal waits until the last hold
// is released and ends the process right after. A write that must land whole
// (an archive chunk and its recorded length) is thereby never cut in two by a
// polite stop.
namespace kuv::platform {

// Installs the handlers; once, at the start of a program, before it starts
// threads. Without it a hold changes nothing.
void deferTerminationDuringHolds();

class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

}  // namespace kuv::platform
