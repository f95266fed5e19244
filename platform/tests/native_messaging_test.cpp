/*
 * Checks how messages are framed by sending them through real pipes. Replies written by
 * writeNativeMessage are collected as raw bytes and compared with frames built by hand, and
 * hand-built frames are fed to NativeMessageReader. The write tests share a helper that writes on
 * a thread, drains the pipe until the writer closes it, and joins before it uses the result. A
 * table at the end checks which bytes jsonObject takes as an object.
 */
#include "platform/native_messaging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using kuv::platform::WriteResult;
using nlohmann::json;

// Both ends of a pipe, closed on the way out.
class Pipe {
 public:
  // If pipe2 fails, both ends stay -1, which the close methods skip.
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int readEnd() const { return read_; }
  [[nodiscard]] int writeEnd() const { return write_; }
  // Setting the end to -1 lets a test close it early: the destructor then does not close the same
  // number again, which might by then belong to another descriptor.
  void closeRead() {
    if (read_ >= 0) {
      ::close(read_);
      read_ = -1;
    }
  }
  void closeWrite() {
    if (write_ >= 0) {
      ::close(write_);
      write_ = -1;
    }
  }
  // Everything until the write end is closed.
  std::string drain() {
    std::string all;
    char buffer[65536];
    ssize_t n = 0;
    // Reading gives 0 only once no write end is open, so a writer that does not close its end
    // would leave this loop waiting.
    while ((n = ::read(read_, buffer, sizeof buffer)) > 0) {
      all.append(buffer, static_cast<std::size_t>(n));
    }
    return all;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

// Writes on a thread (replies can be larger than the pipe's buffer) and
// returns the result and every byte that reached the reader.
std::pair<WriteResult, std::string> written(const json& reply, const json& tooLarge) {
  Pipe pipe;
  WriteResult result = WriteResult::skipped;
  std::thread writer([&] {
    result = kuv::platform::writeNativeMessage(pipe.writeEnd(), reply, tooLarge);
    pipe.closeWrite();
  });
  // Drained before the join: a writer blocked on a full pipe could not finish, and the join would
  // wait for ever. The result is read only after the join, when the thread no longer touches it.
  std::string bytes = pipe.drain();
  writer.join();
  return {result, bytes};
}

// The length goes first, lowest byte first, in four bytes: a body of 300 bytes (0x12c) starts with
// 2c 01 00 00.
std::string frameOf(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out = {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
                     static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
  return out + body;
}

const json kTooLarge = {
    {"ok", false}, {"helperVersion", "2.4"}, {"error", "KUV reply is too large for the browser."}};

TEST(WriteNativeMessage, WritesLengthThenCompactBody) {
  const auto [result, bytes] = written({{"ok", true}}, kTooLarge);
  EXPECT_EQ(result, WriteResult::written);
  // The body has 11 characters, hence 0x0b. The explicit 4 keeps the zero bytes, at which a plain
  // C string would end.
  EXPECT_EQ(bytes, std::string("\x0b\x00\x00\x00", 4) + R"({"ok":true})");
}

// {"e":"..."} is 8 bytes around the text.
TEST(WriteNativeMessage, ReplacesRepliesAboveTheBrowserLimit) {
  // With limit - 8 letters the body is exactly as long as the limit and goes out unchanged; with
  // limit - 7 it is one byte over and is replaced.
  const std::size_t limit = kuv::platform::kBrowserReplyLimitBytes;
  const json atLimit = {{"e", std::string(limit - 8, 'a')}};
  const json overLimit = {{"e", std::string(limit - 7, 'a')}};
  const json farOver = {{"e", std::string(3 * limit, 'a')}};

  auto [result, bytes] = written(atLimit, kTooLarge);
  EXPECT_EQ(result, WriteResult::written);
  EXPECT_EQ(bytes, frameOf(atLimit.dump()));
  // The limit counts the body alone, not the four length bytes.
  EXPECT_EQ(bytes.size(), 4 + limit);

  for (const auto& reply : {overLimit, farOver}) {
    std::tie(result, bytes) = written(reply, kTooLarge);
    EXPECT_EQ(result, WriteResult::written);
    EXPECT_EQ(bytes, frameOf(kTooLarge.dump()));
  }
}

TEST(WriteNativeMessage, ReplacesInvalidUtf8InsteadOfFailing) {
  const auto [result, bytes] = written({{"error", "bad \xff byte"}}, kTooLarge);
  EXPECT_EQ(result, WriteResult::written);
  // The byte ff never occurs in UTF-8; U+FFFD, which is ef bf bd, takes its place and the rest of
  // the reply is kept.
  EXPECT_EQ(bytes, frameOf("{\"error\":\"bad \xef\xbf\xbd byte\"}"));
}

TEST(WriteNativeMessage, WritesNothingForWhatIsNotAJsonObject) {
  // JSON cannot express NaN or infinity, and nlohmann's dump would turn them into null. Such a
  // reply is skipped instead, even when the number is nested deeper.
  const std::vector<json> notObjects = {
      json::array({1}), json("text"), json(nullptr),
      json{{"n", std::numeric_limits<double>::quiet_NaN()}},
      json{{"deep", {{"x", {std::numeric_limits<double>::infinity()}}}}}};
  for (const auto& reply : notObjects) {
    SCOPED_TRACE(reply.type_name());
    const auto [result, bytes] = written(reply, kTooLarge);
    EXPECT_EQ(result, WriteResult::skipped);
    EXPECT_EQ(bytes, "");
  }
}

TEST(WriteNativeMessage, ReportsAReaderThatHasGone) {
  // Without this, writing to a pipe that has no reader would kill the test process; ignored, the
  // signal becomes a write error that can be reported.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe pipe;
  pipe.closeRead();
  EXPECT_EQ(kuv::platform::writeNativeMessage(pipe.writeEnd(), {{"ok", true}}, kTooLarge),
            WriteResult::outputClosed);
}

TEST(ReadNativeMessage, ReadsFramesAndStopsAtTheEnd) {
  Pipe pipe;
  // The input ends inside a third frame's length, so the third read has to give nullopt.
  const std::string input = frameOf("{}") + frameOf(std::string(70000, 'x')) + "\x05\x00";
  // The input exceeds Linux's default pipe buffer of 65536 bytes, so this write can finish only
  // while the reader takes frames out.
  std::thread writer([&] {
    EXPECT_EQ(::write(pipe.writeEnd(), input.data(), input.size()),
              static_cast<ssize_t>(input.size()));
    pipe.closeWrite();
  });
  kuv::platform::NativeMessageReader reader(pipe.readEnd());
  EXPECT_EQ(reader.readNativeMessage(), std::optional<std::string>("{}"));
  EXPECT_EQ(reader.readNativeMessage(), std::optional<std::string>(std::string(70000, 'x')));
  EXPECT_EQ(reader.readNativeMessage(), std::nullopt);
  writer.join();
}

TEST(JsonObject, GivesAnEmptyObjectForAnythingButAnObject) {
  // The limit on nesting is 1000 levels, the outer object included: 999 arrays inside it are
  // parsed, 1000 give an empty object. Brackets inside a string do not count, however many there
  // are.
  const std::vector<std::pair<std::string, json>> cases = {
      {"[1,2]", json::object()},
      {R"("text")", json::object()},
      {"", json::object()},
      {"{\"a\":", json::object()},
      {"{\"a\":\"\xff\"}", json::object()},
      {"42", json::object()},
      {R"({"a":null})", json{{"a", nullptr}}},
      {"{\"a\":" + std::string(1000, '[') + std::string(1000, ']') + "}", json::object()},
      {"{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}",
       json::parse("{\"a\":" + std::string(999, '[') + std::string(999, ']') + "}")},
      {"{\"a\":\"" + std::string(5000, '[') + "\"}", json{{"a", std::string(5000, '[')}}},
      {R"({"ok":true,"n":5000000000,"list":[{"x":1.5}]})",
       json{{"ok", true}, {"n", 5000000000}, {"list", {{{"x", 1.5}}}}}},
  };
  for (const auto& [bytes, expected] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(kuv::platform::jsonObject(bytes), expected);
  }
}

}  // namespace
