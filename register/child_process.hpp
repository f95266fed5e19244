#pragma once

// A program kuv-register starts and talks to: a host started as a browser
// starts it, or the flatpak command. Its standard input and output are pipes,
// its standard error is kept in memory for the reason a failure gives, and it
// runs in a process group of its own so that a stop reaches everything it
// started. Killed and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::registration {

class ChildProcess {
 public:
  // Starts argv[0], looked up in PATH when it has no "/". Either the running
  // child or a sentence saying why it could not start.
  [[nodiscard]] static std::variant<std::unique_ptr<ChildProcess>, std::string> start(
      const std::vector<std::string>& argv);
  // Starts the program open at `program` (an O_PATH descriptor of the file
  // that was checked) with `argv`: no path is looked up again, so nothing can
  // be swapped in between.
  [[nodiscard]] static std::variant<std::unique_ptr<ChildProcess>, std::string> startFrom(
      int program, const std::vector<std::string>& argv);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  [[nodiscard]] int input() const { return input_.get(); }
  [[nodiscard]] int output() const { return output_.get(); }
  void closeInput() { (void)input_.close(); }

  // Stops the child and everything it started.
  void kill() const;

  // Exit status, 128 + signal when killed; nothing when it is still running at
  // the deadline.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds timeout);

  // Everything the child writes on standard output until it closes it, at
  // most `maxBytes`; nothing when the deadline passes first or it writes more.
  [[nodiscard]] std::optional<std::string> readOutput(std::chrono::milliseconds timeout,
                                                      std::size_t maxBytes) const;

  // The last line the child wrote on standard error, or empty.
  [[nodiscard]] std::string lastErrorLine() const;

 private:
  ChildProcess(pid_t pid, platform::FileDescriptor input, platform::FileDescriptor output,
               platform::FileDescriptor errors);
  static std::variant<std::unique_ptr<ChildProcess>, std::string> launch(
      const std::vector<std::string>& argv, int program);

  pid_t pid_;
  platform::FileDescriptor input_;
  platform::FileDescriptor output_;
  platform::FileDescriptor errors_;  // a memory file the child's stderr went to
  std::optional<int> status_;
};

}  // namespace kuv::registration
