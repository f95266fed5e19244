#pragma once

#include <functional>
#include <string>

#include "torrent-helper/event_encoding.hpp"
#include "torrent-helper/flags.hpp"

namespace kuv::torrent {

// Runs the transfer for checked options; returns the exit status.
using TransferRunner = int (*)(const Options& options, char** argv);

// The program that runs transfers, beside kuv-torrent. The engine and the
// HTTP client pull in a few dozen shared libraries; keeping them out of
// kuv-torrent itself keeps the capabilities mode and the checks quick.
inline constexpr const char* kEngineProgram = "kuv-torrent-engine";

// The command line, the capabilities mode and the checks, then the
// confinement (transfer_confinement.hpp), then `transfer`. `handsOverTo`: the
// program `transfer` executes, beside this one; nullptr when it runs the
// transfer itself.
[[nodiscard]] int runHelper(int argc, char** argv, TransferRunner transfer,
                            const char* handsOverTo);

// Replaces the process with kuv-torrent-engine from the same directory,
// with `argv` (the flags; runHelper leaves out the arguments it ignores).
[[nodiscard]] int execTransferEngine(const Options& options, char** argv);

// A fatal error: the "error" event's text, which the parent reads, and what
// it means for a person at a terminal (terminal_sentences.hpp).
struct Failure {
  std::string text;
  std::string sentence;
};

// Writes the "error" event (and the sentence, when a person watches), runs
// the clean-up action and ends the process with status 1 without any further
// shutdown.
[[noreturn]] void fail(EventWriter& out, const Failure& failure,
                       const std::function<void()>& cleanup);

// Creates `path` and its missing parents with mode 0755 (less the umask).
// Empty on success, else "mkdir <path>: <reason>".
[[nodiscard]] std::string makeDirectories(const std::string& path);

}  // namespace kuv::torrent
