#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/native_messaging.hpp"
#include "platform/program_location.hpp"

// What the native messaging host programs share: the message loop and the
// way they end.
namespace kuv::platform {

// Answers every framed message from `input` with one frame, `reply(body)`, in
// order, until the input ends or the reader has gone away.
template <typename Reply>
void serveNativeMessages(NativeMessageReader& input, int frameOutput,
                         const nlohmann::json& tooLarge, Reply&& reply) {
  while (const auto body = input.readNativeMessage()) {
    if (writeNativeMessage(frameOutput, reply(*body), tooLarge) == WriteResult::outputClosed) {
      return;
    }
  }
}

// The path the installed application is found from: argv[0] as the browser
// gave it. An argv[0] without a slash is a bare name looked up in PATH, not a
// file in the current directory, so the directory of the running executable
// stands in for it; otherwise "app-path.txt" would be read from wherever the
// caller happened to be.
[[nodiscard]] inline std::string programPath(int argc, char** argv) {
  if (argc <= 0 || argv[0] == nullptr) {
    return {};
  }
  const std::string_view given = argv[0];
  if (given.empty() || given.find('/') != std::string_view::npos) {
    return std::string(given);
  }
  return thisProgram().string();
}

// Runs a program's body; an exception (out of memory, most likely) ends it
// with status 1 instead of an abort. Frames already written stay valid.
template <typename Body>
int runHostProgram(Body&& body, int argc, char** argv) {
  try {
    return body(argc, argv);
  } catch (...) {
    return 1;
  }
}

}  // namespace kuv::platform
