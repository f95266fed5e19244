#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "platform/native_messaging.hpp"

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

// argv[0] as the browser gave it; the installed application is found from it.
[[nodiscard]] inline std::string programPath(int argc, char** argv) {
  return argc > 0 && argv[0] != nullptr ? argv[0] : "";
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
