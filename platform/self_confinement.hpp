#pragma once

#include <filesystem>
#include <string>
#include <vector>

// A program that turns what strangers send (pages, peers) into files confines
// itself, so that a memory fault in one of the large libraries it parses with
// cannot write where the user can: it keeps reading everywhere, but writes,
// creates, removes, renames and truncates only below the folders its job
// writes to, and executes only the programs it hands over to. On Linux this is
// Landlock, which needs no privilege; the confinement holds for the rest of
// the process's life, across fork and exec, and cannot be undone.
namespace kuv::platform {

struct ConfinementRules {
  // Folders below which files may be written, made, removed, renamed and
  // truncated. A folder that cannot be opened gets no rule: nothing can be
  // written there.
  std::vector<std::filesystem::path> writableFolders;
  // The only programs that may be executed (with the ELF interpreter each
  // one names); none when empty.
  std::vector<std::filesystem::path> startablePrograms;
  // Files are renamed or linked from one writable folder into another. The
  // first Landlock ABI refuses every such move, so there nothing is confined.
  bool movesBetweenFolders = false;
  // Abstract Unix sockets of processes outside may still be reached: a
  // session bus listening at an abstract address is one.
  bool reachesAbstractSockets = false;
  // The highest Landlock ABI to use even when the kernel offers more; tests
  // lower it to see what an older kernel enforces.
  int highestAbi = 1000;
};

struct Confinement {
  // The Landlock ABI the process is confined with; 0 when it runs unconfined.
  int abi = 0;
  // What is confined, e.g. "writes, execution, moves between folders,
  // truncation, device controls, signals, abstract sockets".
  std::string restricted;
  // When unconfined: one sentence that says why.
  std::string unconfinedBecause;
  // Named folders and programs that could not be opened and got no rule.
  std::vector<std::filesystem::path> unreachable;

  [[nodiscard]] bool confined() const { return abi > 0; }
};

// Confines the calling process as `rules` say, with the highest Landlock ABI
// the kernel offers. It must be called before the process starts a second
// thread (a thread that exists already would stay unconfined; then nothing is
// confined). Never fails the program: without Landlock (an old kernel, or one
// that has it disabled) the process goes on unconfined and the result says
// why.
[[nodiscard]] Confinement confineThisProcess(const ConfinementRules& rules);

}  // namespace kuv::platform
