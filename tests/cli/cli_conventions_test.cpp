// What a person meets when trying any of the programs by hand: --help and -h
// print the usage on stdout, --version the name and version, and a usage
// error one line naming the problem and where the help is, with status 2.
// kuv-torrent keeps the conventions its callers rely on (usage on stderr,
// the message followed by the usage) and gains only --version. The hosts that
// browsers start keep starting as browsers start them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "native-host/reply_texts.hpp"
#include "platform/program_info.hpp"
#include "safari-extension/extension_texts.hpp"
#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace kuv::test {
namespace {

using namespace std::chrono_literals;

struct Row {
  const char* program;
  std::vector<std::string> args;
  int status;
  // Regular expressions for the whole of each stream; VERSION stands for the
  // program's name and version line, PROGRAM for the path it was run by.
  std::string out;
  std::string err;
};

std::string expand(std::string pattern, const Row& row) {
  const std::string version = platform::versionText(row.program);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"VERSION", std::regex_replace(version, std::regex(R"([.])"), R"(\.)")},
           {"PROGRAM", binaryPath(row.program).string()}}) {
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at)) {
      pattern.replace(at, key.size(), value);
      at += value.size();
    }
  }
  return pattern;
}

// Columns on an 80-column terminal, tabs to the next multiple of eight.
size_t widestLine(const std::string& text) {
  size_t widest = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t column = 0;
    for (const char c : line) column = c == '\t' ? (column / 8 + 1) * 8 : column + 1;
    widest = std::max(widest, column);
  }
  return widest;
}

class CommandLines : public Sandbox {};

TEST_F(CommandLines, OneConventionForPeople) {
  const std::string help =
      R"(Usage: [a-z-]+ [\s\S]*  -h, --help +print this help and exit\n[\s\S]*)";
  const std::string torrentUsage = R"(Usage of PROGRAM:\n  -capabilities\n[\s\S]*)";
  // A usage error: the problem on one line, then where the help is.
  auto usageError = [](const char* program, std::vector<std::string> args,
                       const std::string& problem) {
    return Row{program, std::move(args), 2, "",
               std::string(program) + ": " + problem + "\nTry '" + program + " --help'\\.\n"};
  };
  std::vector<Row> rows;
  for (const char* program :
       {"kuv-native-host", "kuv-extension-host", "kuv-open", "kuv-bridge-sim"}) {
    for (const char* asked : {"--help", "-h"}) rows.push_back({program, {asked}, 0, help, ""});
    rows.push_back({program, {"--version"}, 0, "VERSION", ""});
  }
  rows.insert(
      rows.end(),
      {
          {"kuv-torrent", {"--version"}, 0, "VERSION", ""},
          {"kuv-torrent", {"-version"}, 0, "VERSION", ""},
          // kuv-torrent's usage stays where its callers know it: on stderr.
          {"kuv-torrent", {"-h"}, 0, "", torrentUsage},
          {"kuv-torrent", {"--help"}, 0, "", torrentUsage},
          usageError("kuv-open", {}, "missing bundle path or -b IDENTIFIER"),
          usageError("kuv-open", {"-x", "/a"}, "unknown option '-x'"),
          usageError("kuv-open", {"-b"}, "option '-b' needs a bundle identifier"),
          usageError("kuv-open", {"/a", "/b"}, "unexpected argument '/b'"),
          usageError("kuv-bridge-sim", {}, "missing --home DIR"),
          usageError("kuv-bridge-sim", {"--what"}, "unknown option '--what'"),
          usageError("kuv-bridge-sim", {"--home"}, "option '--home' needs a value"),
          usageError("kuv-bridge-sim", {"--home", "h", "--public-port", "0", "--bundle", "b"},
                     "invalid value '0' for --public-port"),
          // kuv-torrent's messages and the usage after them are what its
          // callers parse.
          {"kuv-torrent",
           {"-what"},
           2,
           "",
           "flag provided but not defined: -what\n" + torrentUsage},
          {"kuv-torrent",
           {"-version=1"},
           2,
           "",
           "flag provided but not defined: -version\n" + torrentUsage},
          // Browsers start the hosts as before: an origin, or a manifest path
          // and an add-on id; with the input closed at once they end quietly.
          {"kuv-native-host", {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, 0, "", ""},
          {"kuv-native-host",
           {"/usr/lib/mozilla/native-messaging-hosts/x.json", "kuv@tamsory"},
           0,
           "",
           ""},
          {"kuv-extension-host",
           {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"},
           0,
           "",
           ""},
          {"kuv-extension-host",
           {"/usr/lib/mozilla/native-messaging-hosts/x.json", "kuv@tamsory"},
           0,
           "",
           ""},
      });
  for (const Row& row : rows) {
    SpawnOptions options;
    options.program = binaryPath(row.program).string();
    options.args = row.args;
    options.env = {{"HOME", home().string()}};
    const Completed run = runToExit(options, 30s);
    const std::string label = std::string(row.program) + " " + ::testing::PrintToString(row.args);
    EXPECT_EQ(run.status, row.status) << label << "\n" << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(expand(row.out, row)))) << label << "\n"
                                                                             << run.out;
    EXPECT_TRUE(std::regex_match(run.err, std::regex(expand(row.err, row)))) << label << "\n"
                                                                             << run.err;
    EXPECT_LE(widestLine(run.out + run.err), 80U) << label;
  }
}

// A person who starts a host in a shell (its input is a terminal) reads one
// line on stderr saying what starts it and how to register it; the host then
// answers frames exactly as it does for a browser, and stdout carries nothing
// else. A browser's pipe gets no such line.
TEST_F(CommandLines, AHostAtATerminalSaysOnceWhatStartsIt) {
  struct HostRow {
    const char* program;
    std::string_view sentence;
    const char* message;  // answered without the desktop application
  };
  const std::vector<HostRow> hosts{
      {"kuv-native-host", host::texts::kStartedAtTerminal, R"({"type":"nope"})"},
      {"kuv-extension-host", extension::texts::kStartedAtTerminal,
       R"({"action":"no-such-action"})"},
  };
  for (const HostRow& host : hosts) {
    std::optional<std::string> pipedReply;
    for (const bool terminal : {false, true}) {
      const std::string label =
          std::string(host.program) + (terminal ? " on a terminal" : " on a pipe");
      SpawnOptions options;
      options.program = binaryPath(host.program).string();
      options.args = {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"};
      options.env = {{"HOME", home().string()}};
      options.stdinOnTerminal = terminal;
      auto child = Subprocess::spawn(options);
      ASSERT_NE(child, nullptr) << label;
      ASSERT_TRUE(child->writeStdin(frame(host.message))) << label;
      const auto reply = readFrame(*child, 30s);
      ASSERT_TRUE(reply.has_value()) << label << "\n" << child->stderrText();
      const auto json = nlohmann::json::parse(*reply, nullptr, false);
      EXPECT_EQ(json.value("ok", true), false) << label << ": " << *reply;
      // The same answer either way.
      if (!pipedReply) {
        pipedReply = *reply;
      } else {
        EXPECT_EQ(*reply, *pipedReply) << label;
      }
      // End of input ends the host as always: the pipe closed, the terminal
      // hung up.
      child->closeStdin();
      EXPECT_EQ(child->readAllStdout(30s), "") << label;
      EXPECT_EQ(child->wait(30s), 0) << label;
      const std::string expected =
          terminal ? std::string(host.program) + ": " + std::string(host.sentence) + "\n" : "";
      EXPECT_EQ(child->stderrText(), expected) << label;
    }
  }
  // What the line tells the person to run.
  EXPECT_NE(host::texts::kStartedAtTerminal.find("kuv-register"), std::string_view::npos);
  EXPECT_NE(extension::texts::kStartedAtTerminal.find("kuv-register"), std::string_view::npos);
}

}  // namespace
}  // namespace kuv::test
