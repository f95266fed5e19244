#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_descriptor.hpp"

// What the fuzz targets share. A target states the properties its code
// promises; a broken one ends the process loudly, so that libFuzzer keeps the
// input as a crasher and the corpus replay fails on it.
namespace kuv::fuzz {

[[noreturn]] void fail(const char* property);

inline void check(bool holds, const char* property) {
  if (!holds) {
    fail(property);
  }
}

// The bytes in an unnamed in-memory file, positioned at its start: what a
// reader of a pipe sees, without a second thread to fill the pipe.
[[nodiscard]] platform::FileDescriptor memoryFile(std::string_view bytes);

// Everything written to `fd` (a memoryFile) from its start.
[[nodiscard]] std::string contents(int fd);

// Fixed-width values and short texts, taken from the front of the input.
// Past the end every value is zero and every text empty, so each input,
// however short, describes one complete case.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : rest_(bytes) {}

  [[nodiscard]] std::uint8_t byte() {
    if (rest_.empty()) {
      return 0;
    }
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }

  template <typename T>
  [[nodiscard]] T value() {
    unsigned char raw[sizeof(T)] = {};
    const std::size_t n = rest_.size() < sizeof(T) ? rest_.size() : sizeof(T);
    std::memcpy(raw, rest_.data(), n);
    rest_.remove_prefix(n);
    T out;
    std::memcpy(&out, raw, sizeof(T));
    return out;
  }

  // A length byte, then up to that many bytes.
  [[nodiscard]] std::string text() {
    const std::size_t wanted = byte();
    const std::size_t n = wanted < rest_.size() ? wanted : rest_.size();
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }

  [[nodiscard]] std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The pieces between NUL bytes (a command line, for instance).
[[nodiscard]] std::vector<std::string> splitAtNul(std::string_view bytes);

}  // namespace kuv::fuzz
