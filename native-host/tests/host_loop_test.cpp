// kuv-native-host driven as a browser drives it: frames on a pipe, replies
// read back from its stdout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

// Runs the real kuv-native-host binary in these tests and compares its replies, decoded from
// stdout, with exact JSON values. Most tests build one input string of length-prefixed frames,
// write it to a host from startHost(), call readReply() once per expected reply in sending order,
// and finish with expectCleanEnd(), which closes input and so must come last. The host runs with a
// HOME inside the sandbox and no installed version, which is why the expected replies carry an
// empty helperVersion. The closed-reader test spawns the process by hand, because it needs a
// stdout that nobody reads.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using kuv::test::frame;
using kuv::test::Subprocess;
using nlohmann::json;

// Unlike the other two constants this one has no helperVersion key. Replies are compared as whole
// objects, so a key too many or too few fails a test.
const json kInvalid = {{"ok", false}, {"error", "Invalid KUV native message."}};
const json kUnknown = {
    {"ok", false}, {"error", "Unknown KUV native message."}, {"helperVersion", ""}};
const json kOptionNotPressed = {{"ok", true}, {"optionPressed", false}, {"helperVersion", ""}};
constexpr std::string_view kOptionQuery = R"({"action":"option-state-v20"})";

// Makes a frame header alone, lowest byte first, so a test can announce a length that no body
// matches. For example 4'194'305 (0x400001) becomes 01 00 40 00.
std::string lengthBytes(std::uint32_t n) {
  return {static_cast<char>(n & 0xffU), static_cast<char>((n >> 8U) & 0xffU),
          static_cast<char>((n >> 16U) & 0xffU), static_cast<char>((n >> 24U) & 0xffU)};
}

class HostLoop : public kuv::test::Sandbox {
 protected:
  // The host as a browser starts it, but without a display and with a HOME and
  // program directory of the test's own (no app-path.txt there: version "").
  std::unique_ptr<Subprocess> startHost(
      const std::filesystem::path& program = kuv::test::binaryPath("kuv-native-host")) {
    kuv::test::SpawnOptions options;
    options.program = program.string();
    // The program that is executed and the name it is given differ on purpose: argv[0] points into
    // the sandbox, so an app-path.txt beside the built binary has no influence on the version.
    options.argv0 = (root() / "bin" / "kuv-native-host").string();
    options.env = {{"HOME", home().string()}};
    options.unsetEnv = {"DISPLAY"};
    return Subprocess::spawn(options);
  }

  // Gives nothing when the header or the body does not arrive in time. A body that arrives but is
  // not JSON makes json::parse throw, which also fails the test.
  static std::optional<json> readReply(Subprocess& host) {
    const auto header = host.readStdout(4, 20s);
    if (!header) {
      return std::nullopt;
    }
    std::uint32_t n = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: 1d 00 00 00
    // gives 29. The cast to unsigned char matters, since a byte of 0x80 or more in a signed char
    // would be sign-extended and fill the upper bits.
    for (int i = 3; i >= 0; --i) {
      n = (n << 8U) | static_cast<unsigned char>((*header)[static_cast<std::size_t>(i)]);
    }
    const auto body = host.readStdout(n, 20s);
    if (!body) {
      return std::nullopt;
    }
    return json::parse(*body);
  }

  // Closes input and checks that the host ends with status 0 and writes nothing more.
  static void expectCleanEnd(Subprocess& host) {
    host.closeStdin();
    // Reads up to the end of output before waiting for the exit, so a surplus reply shows up here
    // as text instead of going unnoticed.
    EXPECT_EQ(host.readAllStdout(20s), "");
    EXPECT_EQ(host.wait(20s), std::optional<int>(0));
  }
};

TEST_F(HostLoop, AssemblesAFrameWrittenOneByteAtATime) {
  auto host = startHost();
  // The query is 29 bytes, so its frame goes out in 33 writes and even the length field arrives in
  // pieces.
  for (const char byte : frame(kOptionQuery)) {
    ASSERT_TRUE(host->writeStdin(std::string(1, byte)));
  }
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

TEST_F(HostLoop, ReadsTwoFramesFromOneWriteAsTwoMessages) {
  auto host = startHost();
  // The two messages have different replies, so a lost, merged or swapped message is noticed.
  ASSERT_TRUE(host->writeStdin(frame(R"({"type":"nope"})") + frame(kOptionQuery)));
  EXPECT_EQ(readReply(*host), kUnknown);
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

TEST_F(HostLoop, AnswersTenBackToBackMessagesInOrder) {
  const std::vector<std::pair<std::string, json>> messages = {
      {std::string(kOptionQuery), kOptionNotPressed},
      {R"({"type":"x"})", kUnknown},
      {"[]", kInvalid}};
  std::string input;
  std::vector<json> expected;
  for (std::size_t i = 0; i < 10; ++i) {
    // The index modulo three repeats option, unknown, invalid, and the tenth message (9 % 3 = 0)
    // is an option query again. Neighbours always differ, so two replies in the wrong order cannot
    // pass.
    const auto& [body, reply] = messages[i % messages.size()];
    input += frame(body);
    expected.push_back(reply);
  }
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(input));
  for (const auto& reply : expected) {
    EXPECT_EQ(readReply(*host), reply);
  }
  expectCleanEnd(*host);
}

TEST_F(HostLoop, AcceptsTheLargestBody) {
  std::string body = R"({"type":"nope"})";
  // Spaces after a JSON value are legal, so padding yields a valid message of exactly 4 MiB. One
  // byte more is among the refused lengths of the next test.
  body.resize(4'194'304, ' ');
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(frame(body)));
  EXPECT_EQ(readReply(*host), kUnknown);
  expectCleanEnd(*host);
}

// Lengths that are not a message end the host at once: nothing is answered,
// not even the valid frame that follows.
TEST_F(HostLoop, EndsWithoutReplyOnOutOfRangeLengths) {
  // Zero, one past the largest body, and the largest 32-bit value, which would be -1 if it were
  // taken as signed.
  for (const std::uint32_t length : {0U, 4'194'305U, 0xffffffffU}) {
    SCOPED_TRACE(length);
    auto host = startHost();
    ASSERT_TRUE(host->writeStdin(lengthBytes(length) + frame(kOptionQuery)));
    EXPECT_EQ(host->readAllStdout(20s), "");
    EXPECT_EQ(host->wait(20s), std::optional<int>(0));
  }
}

TEST_F(HostLoop, EndsQuietlyWhenInputStopsInsideAFrame) {
  const std::string whole = frame(kOptionQuery);
  // The cuts leave nothing, half a length field, a length field without a body, half a body (14 of
  // 29 bytes), and all but the last byte. The complete frame sent first must still be answered in
  // each case.
  const std::vector<std::string> partials = {"", whole.substr(0, 2), whole.substr(0, 4),
                                             whole.substr(0, 4 + kOptionQuery.size() / 2),
                                             whole.substr(0, whole.size() - 1)};
  for (const auto& partial : partials) {
    SCOPED_TRACE(partial.size());
    auto host = startHost();
    ASSERT_TRUE(host->writeStdin(whole + partial));
    EXPECT_EQ(readReply(*host), kOptionNotPressed);
    expectCleanEnd(*host);
  }
}

TEST_F(HostLoop, AnswersUndecodableBodiesAndGoesOn) {
  // Covers JSON that is not an object, text that does not parse, known fields of the wrong type,
  // and an empty job. The byte strings are invalid UTF-8, the second being an encoded surrogate.
  // The explicit length 16 keeps the NUL and three characters after it; without it the string
  // would stop at the NUL and be a valid message. The last body has a number beyond the range of a
  // double, under a key the host does not know.
  const std::vector<std::string> bodies = {
      "[1,2]",
      R"("hello")",
      "null",
      "not json",
      R"({"type":"hello")",
      R"({"allowLaunch":"yes"})",
      R"({"forceInternal":1})",
      R"({"action":true})",
      R"({"type":5})",
      R"({"extensionVersion":["2.1"]})",
      R"({"protocolVersion":{}})",
      R"({"path":1,"action":"legacy-api"})",
      R"({"requestId":7,"action":"option-state-v20"})",
      R"({"job":"text","type":"prepared-job"})",
      R"({"job":{},"type":"prepared-job"})",
      "{\"type\":\"\xff\xfe\"}",
      "{\"type\":\"\xed\xa0\x80\"}",
      std::string("{\"type\":\"x\"}\0junk", 16),
      R"({"type":"x","unknown":[1,{"deep":1e999}]})",
  };
  std::string input;
  for (const auto& body : bodies) {
    input += frame(body);
  }
  auto host = startHost();
  // The valid query at the end shows that the refused bodies were consumed to their exact length
  // and the host is still in step with the frames.
  ASSERT_TRUE(host->writeStdin(input + frame(kOptionQuery)));
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(readReply(*host), kInvalid);
  }
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

TEST_F(HostLoop, PicksTheKindByActionBeforeTypeAndComparesExactly) {
  // A name counts only in its own field: "option-state-v20" as a type and "hello" or "wake" in the
  // other field are unknown. Letter case and a trailing space make a different name, null is
  // treated like an absent field, and extra keys are ignored.
  const std::vector<std::pair<std::string, json>> cases = {
      {R"({"action":"option-state-v20","type":"hello"})", kOptionNotPressed},
      {R"({"action":"option-state-v20","somethingElse":[1,{"x":null}]})", kOptionNotPressed},
      {R"({"action":"option-state-v20","allowLaunch":null,"job":null})", kOptionNotPressed},
      {R"({"type":"option-state-v20"})", kUnknown},
      {R"({"action":"Option-State-V20"})", kUnknown},
      {R"({"action":"option-state-v20 "})", kUnknown},
      {R"({"type":"Hello"})", kUnknown},
      {R"({"action":"hello"})", kUnknown},
      {R"({"type":"wake"})", kUnknown},
      {R"({"action":"","type":""})", kUnknown},
      {R"({"action":null,"type":null})", kUnknown},
      {"{}", kUnknown},
  };
  std::string input;
  for (const auto& [body, reply] : cases) {
    input += frame(body);
  }
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(input));
  for (const auto& [body, reply] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(readReply(*host), reply);
  }
  expectCleanEnd(*host);
}

// The first message that needs the desktop application moves the connection
// to kuv-native-host-bridge; what the host had read ahead must go along, and
// input written later must reach the new program too. A hello from another
// version is answered without calling the application, so no service runs.
TEST_F(HostLoop, KeepsEveryMessageAndItsOrderAcrossTheHandOverToTheBridgeHalf) {
  const json versionMismatch = {{"ok", false},
                                {"error", "KUV Companion and native host versions must match."},
                                {"helperVersion", ""}};
  const std::string otherHello = R"({"type":"hello","extensionVersion":"9.9"})";
  // The first query is answered before the hand-over and the rest after it, so the bridge half
  // must give the same replies to ordinary and invalid messages as the first program does.
  const std::vector<std::pair<std::string, json>> burst = {
      {std::string(kOptionQuery), kOptionNotPressed},
      {otherHello, versionMismatch},
      {std::string(kOptionQuery), kOptionNotPressed},
      {R"({"type":"x"})", kUnknown},
      {"[]", kInvalid},
      {otherHello, versionMismatch}};
  std::string input;
  for (const auto& [body, reply] : burst) {
    input += frame(body);
  }
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(input));
  for (const auto& [body, reply] : burst) {
    SCOPED_TRACE(body);
    EXPECT_EQ(readReply(*host), reply);
  }
  // The replies to the burst have been read, so the hand-over is over by now and these bytes can
  // reach only the new program.
  ASSERT_TRUE(host->writeStdin(frame(otherHello) + frame(kOptionQuery)));
  EXPECT_EQ(readReply(*host), versionMismatch);
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

TEST_F(HostLoop, AnswersBridgeMessagesItselfWhenTheBridgeHalfIsMissing) {
  // Only the one binary is copied, so it has no bridge half beside it. startHost() passes the same
  // argv[0] here as in the hand-over test, so the executable's own location makes the difference.
  const auto lonely = root() / "lonely" / "kuv-native-host";
  std::filesystem::create_directories(lonely.parent_path());
  std::filesystem::copy_file(kuv::test::binaryPath("kuv-native-host"), lonely);
  const json notResponding = {{"ok", false},
                              {"error", "KUV internal browser service is not responding."},
                              {"helperVersion", ""}};
  auto host = startHost(lonely);
  // This is the hello that gets a version mismatch from the bridge half. Here it gets the "not
  // responding" error instead, and the host stays up for the messages that follow.
  ASSERT_TRUE(host->writeStdin(frame(R"({"type":"hello","extensionVersion":"9.9"})") +
                               frame(R"({"action":"wake"})") + frame(kOptionQuery)));
  EXPECT_EQ(readReply(*host), notResponding);
  EXPECT_EQ(readReply(*host), notResponding);
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

// A browser that closes the connection makes the next write fail; the host
// must end by itself (not by SIGPIPE) and with status 0.
TEST_F(HostLoop, EndsInOrderWhenTheReaderHasGone) {
  const auto input = root() / "input";
  // A regular file as input ends by itself, and two queries give the host a second message to
  // reach if it were to go on after the failed write.
  writeFile(input, frame(kOptionQuery) + frame(kOptionQuery));
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  // The copy on descriptor 1 does not inherit the close-on-exec flag, so it survives into the host
  // while the original does not. The read end was closed before the spawn, so the first reply
  // already meets a broken pipe.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. Were SIGPIPE ignored in the test process, the
  // host would survive without doing anything about it, so the default action is restored to make
  // the check meaningful.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const std::string program = kuv::test::binaryPath("kuv-native-host").string();
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  // Checked only after the spawn objects and the write end have been released, so a failed spawn
  // leaves none of them behind.
  ASSERT_EQ(spawned, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A FIFO in place of the trace file: messages that trace are still answered.
// Whether the desktop application answers depends on what else runs on this
// machine, so only the arrival of the replies is asserted.
TEST_F(HostLoop, AFifoInPlaceOfTheTraceNeverHoldsAReply) {
  const auto trace =
      home() / "Library/Application Support/KUV/Diagnostics/runtime-transport-trace.log";
  std::filesystem::create_directories(trace.parent_path());
  // Nobody opens this FIFO for reading, so a plain blocking open for writing would wait without
  // end, and the reply with it.
  ASSERT_EQ(::mkfifo(trace.c_str(), 0600), 0);
  auto host = startHost();
  ASSERT_TRUE(host->writeStdin(frame(R"({"action":"bridge-session","requestId":"r1"})") +
                               frame(kOptionQuery)));
  const auto reply = readReply(*host);
  ASSERT_TRUE(reply.has_value()) << "the bridge-session message got no reply";
  // An invalid-message reply has no helperVersion, so this also shows that the message was
  // understood, whatever its outcome was.
  EXPECT_TRUE(reply->contains("helperVersion")) << *reply;
  EXPECT_EQ(readReply(*host), kOptionNotPressed);
  expectCleanEnd(*host);
}

}  // namespace
