// kuv-extension-host's frame loop as a browser drives it: a byte stream of
// frames in, one reply frame per message out, in order. The file actions run
// for real in a private folder of their own (home, Downloads, staging), which
// is emptied after every input so that each input starts from the same state;
// the services carry no network and no notifications, so those messages go
// to the hand-over, which here declines them.
#include "safari-extension/extension_host.hpp"

#include <stdlib.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/native_messaging.hpp"
#include "safari-extension/message_record.hpp"

namespace {

using kuv::fuzz::check;

// Where the file actions of every input go.
class Sandbox {
 public:
  Sandbox() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kuv-fuzz-extension-XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "a private folder can be made");
    root_ = pattern;
    check(::setenv("HOME", (root_ / "home").c_str(), 1) == 0 &&
              ::setenv("XDG_CONFIG_HOME", (root_ / "home/.config").c_str(), 1) == 0 &&
              ::setenv("XDG_CACHE_HOME", (root_ / "home/.cache").c_str(), 1) == 0,
          "the private folder becomes home");
    empty();
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Back to a home with nothing in it but the bundle folder.
  void empty() const {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      std::filesystem::remove_all(entry.path(), error);
      check(!error, "the private folder can be emptied");
    }
    std::filesystem::create_directories(root_ / "home", error);
    std::filesystem::create_directories(bundle(), error);
    check(!error, "the private folder can be filled");
  }
  [[nodiscard]] std::filesystem::path bundle() const { return root_ / "bundle"; }

 private:
  std::filesystem::path root_;
};

std::size_t wholeFrames(std::string_view stream) {
  std::size_t count = 0;
  while (stream.size() >= 4) {
    const std::uint32_t length =
        static_cast<unsigned char>(stream[0]) | (static_cast<unsigned char>(stream[1]) << 8U) |
        (static_cast<unsigned char>(stream[2]) << 16U) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(stream[3])) << 24U);
    if (length == 0 || length > kuv::platform::kMaxInboundMessageBytes ||
        stream.size() - 4 < length) {
      break;
    }
    ++count;
    stream.remove_prefix(4 + length);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Sandbox sandbox;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);

  const auto input = kuv::fuzz::memoryFile(stream);
  const kuv::platform::FileDescriptor output(::memfd_create("kuv-fuzz-replies", MFD_CLOEXEC));
  check(output.get() >= 0, "an in-memory file can be made");
  const kuv::extension::ExtensionServices services{sandbox.bundle(), nullptr, nullptr};
  // As kuv-extension-host parses: small bodies here, larger ones passed on.
  const kuv::extension::MessageParsing parsing{
      [](const std::string& body) { return kuv::extension::parseSmallMessage(body); }, 64 * 1024};
  std::size_t passedOn = 0;
  kuv::platform::NativeMessageReader reader(input.get());
  kuv::extension::serveExtensionConnection(reader, output.get(), services, parsing,
                                           [&](const std::string&) { ++passedOn; });
  sandbox.empty();

  const std::string replies = kuv::fuzz::contents(output.get());
  std::string_view rest = replies;
  std::size_t answered = 0;
  while (!rest.empty()) {
    check(rest.size() >= 4, "replies are whole frames");
    const std::uint32_t length =
        static_cast<unsigned char>(rest[0]) | (static_cast<unsigned char>(rest[1]) << 8U) |
        (static_cast<unsigned char>(rest[2]) << 16U) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(rest[3])) << 24U);
    check(length <= kuv::platform::kBrowserReplyLimitBytes && rest.size() - 4 >= length,
          "a reply frame is whole and within the browser's limit");
    const auto reply = kuv::platform::jsonValue(rest.substr(4, length));
    check(reply && reply->is_object(), "every reply is a JSON object");
    rest.remove_prefix(4 + length);
    ++answered;
  }
  check(answered == wholeFrames(stream), "every message gets exactly one reply");
  check(passedOn <= answered, "only answered messages are passed on");
  return 0;
}
