// kuv-native-host: a browser starts one process per native messaging
// connection; it answers every framed message with exactly one framed reply,
// in order, until its input ends.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "native-host/bridge_client.hpp"
#include "native-host/dispatch.hpp"
#include "native-host/framing.hpp"
#include "native-host/handlers.hpp"
#include "native-host/host_settings.hpp"
#include "native-host/launch_readiness.hpp"
#include "native-host/replies.hpp"
#include "native-host/reply_texts.hpp"
#include "native-host/runtime_trace.hpp"
#include "platform/app_opener.hpp"
#include "platform/modifier_keys.hpp"

namespace {

// The frame stream gets a private descriptor; fd 1 then points at stderr so
// that nothing a library prints can ever land between two frames.
int takePrivateFrameOutput() {
  const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) {
    return -1;
  }
  if (::fcntl(STDERR_FILENO, F_GETFD) >= 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
  } else if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  // A browser that has gone away makes write(2) fail with EPIPE; the loop
  // then ends in order instead of the process dying from the signal.
  std::signal(SIGPIPE, SIG_IGN);
  const int frameOutput = takePrivateFrameOutput();
  if (frameOutput < 0) {
    return 1;
  }

  const kuv::host::HostSettings settings =
      kuv::host::makeHostSettings(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  kuv::host::BridgeClient bridge(settings);
  kuv::host::RuntimeTrace trace(settings);
  kuv::platform::SpawnAppOpener opener(kuv::platform::systemOpenerPath());
  kuv::host::LaunchReadiness readiness(settings, bridge, opener);
  kuv::host::HostContext context{settings, bridge, trace, readiness};
  const auto modifierKeys = kuv::platform::makeDesktopModifierKeySource();
  const nlohmann::json tooLarge =
      kuv::host::plainErrorReply(settings, kuv::host::texts::kReplyTooLarge);

  kuv::host::NativeMessageReader input(STDIN_FILENO);
  while (const auto body = input.readNativeMessage()) {
    const nlohmann::json reply = kuv::host::replyToMessage(context, *modifierKeys, *body);
    if (kuv::host::writeNativeMessage(frameOutput, reply, tooLarge) ==
        kuv::host::WriteResult::outputClosed) {
      return 0;
    }
  }
  return 0;
}
