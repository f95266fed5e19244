#include "native-host/bridge_handover.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "native-host/frame_output.hpp"
#include "native-host/framing.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/program_location.hpp"

extern char** environ;

namespace kuv::host {
namespace {

// Present only right after the descriptor, as handOverToBridgeProgram puts it.
std::optional<std::string> pinnedVersionArgument(int argc, char** argv) {
  if (argc < 5 || argv[3] != kPinnedVersionArgument) {
    return std::nullopt;
  }
  return std::string(argv[4]);
}

std::optional<int> descriptorArgument(int argc, char** argv) {
  if (argc < 3 || argv[1] != kHandedOverInputArgument) {
    return std::nullopt;
  }
  const std::string_view text = argv[2];
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 0) {
    return -1;
  }
  return fd;
}

}  // namespace

std::filesystem::path bridgeProgramPath() {
  return platform::besideThisProgram("kuv-native-host-bridge");
}

void handOverToBridgeProgram(const std::filesystem::path& program, const std::string& argv0,
                             const std::string& hostVersion, int frameOutput,
                             std::string_view message, std::string_view readAhead) {
  if (program.empty()) {
    return;
  }
  // Not close-on-exec: the next program reads it.
  const platform::FileDescriptor input(::memfd_create("kuv-handed-over-input", 0));
  if (input.get() < 0 || !writeAll(input.get(), lengthPrefix(message.size())) ||
      !writeAll(input.get(), message) || !writeAll(input.get(), readAhead) ||
      ::lseek(input.get(), 0, SEEK_SET) != 0) {
    return;
  }
  std::string fdText = std::to_string(input.get());
  std::string argument(kHandedOverInputArgument);
  std::string versionArgument(kPinnedVersionArgument);
  std::string version = hostVersion;
  std::string name = argv0;
  char* arguments[] = {name.data(),    argument.data(), fdText.data(), versionArgument.data(),
                       version.data(), nullptr};
  if (!restoreFrameOutput(frameOutput)) {
    divertStandardOutput();
    return;
  }
  ::execve(program.c_str(), arguments, environ);
  divertStandardOutput();
}

std::optional<HandedOverConnection> takeHandedOverConnection(int argc, char** argv) {
  const auto fd = descriptorArgument(argc, argv);
  if (!fd) {
    return HandedOverConnection{};
  }
  if (*fd < 0) {
    return std::nullopt;
  }
  const platform::FileDescriptor input(*fd);
  HandedOverConnection connection{{}, pinnedVersionArgument(argc, argv)};
  std::string& bytes = connection.input;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(input.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::nullopt;
    }
    if (n == 0) {
      return connection;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kuv::host
