/*
 * Carries a live native messaging connection across an execve. The sending side writes the
 * message, with its length prefix put back, and the bytes read ahead into a memory file, and names
 * its descriptor as text in argv[2]. The receiving side parses that number, reads the file to its
 * end and sets those bytes before stdin in its reader. The number means the same file in both
 * programs because an open descriptor without close-on-exec keeps its number through the exec.
 */
#include "platform/connection_handover.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "platform/file_descriptor.hpp"
#include "platform/frame_output.hpp"
#include "platform/native_messaging.hpp"

extern char** environ;

namespace kuv::platform {
namespace {

// Keeps "not handed over" (nothing) apart from "named but unusable" (-1), since the caller goes on
// with empty input for the first and gives up for the second. The whole text must be a number:
// "12x" leaves a rest and gives -1.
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

// The input handed over through the arguments (read whole, its descriptor
// closed); an empty string when none was handed over; nothing when one was
// named and could not be read.
std::optional<std::string> takeHandedOverInput(int argc, char** argv) {
  const auto fd = descriptorArgument(argc, argv);
  if (!fd) {
    return std::string();
  }
  if (*fd < 0) {
    return std::nullopt;
  }
  const FileDescriptor input(*fd);
  std::string bytes;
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
      return bytes;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

void handOverConnection(const std::filesystem::path& program, const std::string& argv0,
                        int frameOutput, std::string_view message, std::string_view readAhead,
                        const std::vector<std::string>& extraArguments) {
  if (program.empty()) {
    return;
  }
  // Not close-on-exec: the next program reads it.
  const FileDescriptor input(::memfd_create("kuv-handed-over-input", 0));
  // The file offset survives the exec, so without the rewind the next program would start reading
  // at the end and find no bytes.
  if (input.get() < 0 || !writeAll(input.get(), lengthPrefix(message.size())) ||
      !writeAll(input.get(), message) || !writeAll(input.get(), readAhead) ||
      ::lseek(input.get(), 0, SEEK_SET) != 0) {
    return;
  }
  std::string fdText = std::to_string(input.get());
  std::string argument(kHandedOverInputArgument);
  std::string name = argv0;
  std::vector<std::string> extra = extraArguments;
  // These pointers lead into the strings above, which must stay alive and unresized until execve
  // has copied them.
  std::vector<char*> arguments = {name.data(), argument.data(), fdText.data()};
  for (std::string& text : extra) {
    arguments.push_back(text.data());
  }
  arguments.push_back(nullptr);
  // Left until everything else is ready, so that fd 1 carries the frame stream only for the moment
  // before the exec.
  if (!restoreFrameOutput(frameOutput)) {
    divertStandardOutput();
    return;
  }
  ::execve(program.c_str(), arguments.data(), environ);
  divertStandardOutput();
}

std::optional<HandedOverConnection> takeHandedOverConnection(int argc, char** argv) {
  auto handedOver = takeHandedOverInput(argc, argv);
  if (!handedOver) {
    return std::nullopt;
  }
  const int frameOutput = startFrameStream();
  if (frameOutput < 0) {
    return std::nullopt;
  }
  return HandedOverConnection{NativeMessageReader(STDIN_FILENO, std::move(*handedOver)),
                              frameOutput};
}

}  // namespace kuv::platform
