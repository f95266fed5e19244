// The kuv-torrent binary as its parent meets it: exit status, standard output
// and standard error for the command-line paths and the start-up checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"

namespace {

using namespace std::chrono_literals;

// The default of -1 is also what run() stores when the wait gives no exit status. The tests here
// expect 0, 1 or 2, so a child that does not finish in time fails its status check instead of
// passing for a clean exit.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The file to execute and argv[0] are set apart, so a test can give the program a made-up name
// without a file of that name. Output is read before the wait, and the stderr text is taken after
// it, when the child has had its chance to write everything. The read and the wait have 60 seconds
// each, so one call may last up to two minutes.
Outcome run(const std::vector<std::string>& args, const std::string& argv0 = "kuv-torrent",
            const std::string& program = kuv::test::binaryPath("kuv-torrent").string()) {
  kuv::test::SpawnOptions options;
  options.program = program;
  options.argv0 = argv0;
  options.args = args;
  options.closeStdinAtStart = true;
  auto child = kuv::test::Subprocess::spawn(options);
  Outcome result;
  result.out = child->readAllStdout(60s);
  result.status = child->wait(60s).value_or(-1);
  result.err = child->stderrText();
  return result;
}

// Compared whole, down to the tab after the four spaces and the alphabetical order of the flags.
// Adding a flag or rewording its help text means changing this text too. It holds the plain
// program name, so it fits only runs that keep the default argv0.
const std::string kUsage =
    "Usage of kuv-torrent:\n"
    "  -capabilities\n    \tprint KUV torrent-helper capabilities and exit\n"
    "  -dir string\n    \tdirectory to store torrent data\n"
    "  -download-limit int\n    \tdownload limit in bytes/second; 0 is unlimited\n"
    "  -no-upload\n    \tdisable torrent upload traffic\n"
    "  -seed-only\n    \tseed already-complete data without downloading missing pieces\n"
    "  -source string\n    \tmagnet URI, .torrent file, or http(s) .torrent URL\n"
    "  -upload-limit int\n    \tupload limit in bytes/second; 0 is unlimited\n";

// Compared as text and not as parsed JSON, so the order of the keys and the closing newline count
// as well.
const std::string kCapabilities =
    "{\"type\":\"capabilities\",\"protocol\":2,\"rateLimits\":true,\"trafficTotals\":true,"
    "\"seedOnly\":true}\n";

std::string errorLine(const std::string& text) {
  return "{\"type\":\"error\",\"error\":\"" + text + "\"}\n";
}

class Cli : public kuv::test::Sandbox {};

// The other flags here would stop a normal run: a negative limit, or seed-only together with
// no-upload, ends with status 1 in StartUpChecksInOrder. Status 0 therefore shows that
// capabilities are answered before those checks. The last case also shows that "-5" is taken as
// the value of -upload-limit and not as a flag of its own.
TEST_F(Cli, CapabilitiesIgnoreEveryOtherFlag) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-capabilities"},
           {"--capabilities=true", "-download-limit=-1"},
           {"-seed-only", "-no-upload", "-capabilities", "-upload-limit", "-5"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCapabilities);
    EXPECT_EQ(r.err, "");
  }
}

// Asking for help ends with 0 and a bad command line with 2, which keeps both apart from the 1 of
// a failed check or transfer. All of this text goes to stderr, and stdout stays empty for a parent
// that reads JSON lines there.
TEST_F(Cli, HelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  };
  // For a bad command line the complaint comes first and the full usage follows. "--=x" has an
  // empty flag name and "---" a dash too many, so both are syntax errors, not unknown flags. "1e3"
  // is refused because limits are read as whole numbers without an exponent.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + kUsage},
      {{"-dir"}, 2, "flag needs an argument: -dir\n" + kUsage},
      {{"--=x"}, 2, "bad flag syntax: --=x\n" + kUsage},
      // What was typed reaches the terminal as escapes.
      {{"-bo\x1b[2Jgus"}, 2, "flag provided but not defined: -bo\\x1b[2Jgus\n" + kUsage},
      {{"---\r\xff"}, 2, "bad flag syntax: ---\\r\\xff\n" + kUsage},
      {{"-seed-only=maybe"},
       2,
       "invalid boolean value \"maybe\" for -seed-only: parse error\n" + kUsage},
      {{"-upload-limit", "1e3"},
       2,
       "invalid value \"1e3\" for flag -upload-limit: parse error\n" + kUsage},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.stderrText);
  }
  // The usage names the program as invoked.
  EXPECT_EQ(run({"-h"}, "/opt/kuv/helper").err.rfind("Usage of /opt/kuv/helper:\n", 0), 0u);
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the usage alone. The program name is escaped like the arguments: the byte 0x1b is
  // printed as \x1b and 0x07 as \a.
  EXPECT_EQ(run({"-h"}, "/opt/kuv/\x1b]0;x\x07helper")
                .err.rfind("Usage of /opt/kuv/\\x1b]0;x\\ahelper:\n", 0),
            0u);
}

// The order is: blank source or folder, negative limits, seed-only without uploading, then making
// the folder. The case with both -upload-limit=-1 and the seed-only conflict pins the second step
// before the third, since it must report the limit. Each failure is one JSON line on stdout with
// status 1.
TEST_F(Cli, StartUpChecksInOrder) {
  const std::string dir = (root() / "data").string();
  // A regular file used as a parent folder makes the mkdir fail. The expected message names this
  // file, the part of the path that is in the way, and not the "sub" below it.
  const std::string file = (root() / "plain-file").string();
  writeFile(file, "x");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // A boolean flag takes no separate value, so in "-seed-only false" the word false ends the
  // flags. Five arguments are then left over, -source and -dir among them: three are quoted, two
  // are counted, and the run fails for want of a source.
  const std::vector<Case> cases = {
      {{}, errorLine("--source and --dir are required"), ""},
      {{"-source", "   ", "-dir", dir}, errorLine("--source and --dir are required"), ""},
      {{"-source", "x", "-dir", " \t"}, errorLine("--source and --dir are required"), ""},
      {{"-seed-only", "false", "-source", "x", "-dir", dir},
       errorLine("--source and --dir are required"),
       "kuv-torrent: ignoring 5 arguments after the flags: 'false' '-source' 'x' and 2 more "
       "(-seed-only takes a value only after '=', as in -seed-only=false)\n"},
      {{"-source", "x", "-dir", dir, "-download-limit=-1"},
       errorLine("torrent rate limits cannot be negative"),
       ""},
      {{"-seed-only", "-no-upload", "-upload-limit=-1", "-source", "x", "-dir", dir},
       errorLine("torrent rate limits cannot be negative"),
       ""},
      {{"-seed-only", "-no-upload", "-source", "x", "-dir", dir},
       errorLine("seed-only mode requires torrent uploading to be enabled"),
       ""},
      {{"-source", "x", "-dir", file + "/sub"},
       errorLine("mkdir " + file + ": Not a directory"),
       ""},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // None of the checks above got as far as making the data directory.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Arguments after the flags change nothing, in any mode; whoever typed them
// reads one line on stderr saying which are ignored, also when the transfer
// runs in the engine (which is not told them again).
TEST_F(Cli, IgnoredArgumentsAreToldOfInOneLine) {
  const std::string dir = (root() / "data").string();
  // Never created, so the engine gets as far as its stage line and then ends by itself with an
  // error, without a peer or tracker.
  const std::string missing = (root() / "missing.torrent").string();
  const std::string stage = "{\"type\":\"stage\",\"stage\":\"Searching DHT, PEX, and trackers\"}\n";
  const std::string hint = " (the flags end at the first argument that is not a flag, or at '--')";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string outBeginning;
    std::string err;
  };
  // After "--" the text -download-limit=-1 is not parsed; if it were, the negative limit would end
  // the run before the stage line. At most three arguments are quoted and the rest counted: four
  // give three names and "1 more". In the last case the literal is split before "b" because \x07b
  // would be read as one hex escape.
  const std::vector<Case> cases = {
      {{"-capabilities", "extra"},
       0,
       kCapabilities,
       "kuv-torrent: ignoring 1 argument after the flags: 'extra'" + hint + "\n"},
      {{"-source", missing, "-dir", dir, "--", "-download-limit=-1", "b"},
       1,
       stage + "{\"type\":\"error\",\"error\":\"No such file",
       "kuv-torrent: ignoring 2 arguments after the flags: '-download-limit=-1' 'b'" + hint + "\n"},
      {{"-source", missing, "-dir", dir, "a.torrent", "b.torrent", "c.torrent", "d.torrent"},
       1,
       stage + "{\"type\":\"error\",\"error\":\"No such file",
       "kuv-torrent: ignoring 4 arguments after the flags: 'a.torrent' 'b.torrent' 'c.torrent' "
       "and 1 more" +
           hint + "\n"},
      // What a file name holds never drives the terminal.
      {{"-capabilities",
        "a\x1b]0;owned\x07"
        "b"},
       0,
       kCapabilities,
       "kuv-torrent: ignoring 1 argument after the flags: 'a\\x1b]0;owned\\ab'" + hint + "\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out.rfind(c.outBeginning, 0), 0U) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Cli, SourceErrorsAfterTheStageLine) {
  // Neither level exists beforehand, so the check at the end also covers the making of parents.
  const std::string dir = (root() / "a" / "b").string();
  writeFile(root() / "junk.torrent", "not bencoded");
  const std::string stage = "{\"type\":\"stage\",\"stage\":\"Searching DHT, PEX, and trackers\"}\n";
  struct Case {
    std::string source;
    std::string prefix;  // the error line starts with this
  };
  const std::vector<Case> cases = {
      {(root() / "missing.torrent").string(), "{\"type\":\"error\",\"error\":\"No such file"},
      {"  " + (root() / "junk.torrent").string() + "\n", "{\"type\":\"error\",\"error\":\""},
      {"magnet:?xt=urn:btih:zz", "{\"type\":\"error\",\"error\":\""},
      {"file:///%zz",
       "{\"type\":\"error\",\"error\":\"parse \\\"file:///%zz\\\": invalid URL escape"},
      {root().string(), "{\"type\":\"error\",\"error\":\""},
  };
  for (const auto& c : cases) {
    const Outcome r = run({"-source", c.source, "-dir", dir});
    SCOPED_TRACE(c.source);
    EXPECT_EQ(r.status, 1);
    // This has to be an ASSERT: substr below throws when the output is shorter than the stage
    // line.
    ASSERT_EQ(r.out.rfind(stage, 0), 0u) << r.out;
    const std::string rest = r.out.substr(stage.size());
    EXPECT_EQ(rest.rfind(c.prefix, 0), 0u) << rest;
    // Exactly one newline means one error line, with nothing after it and no raw line break inside
    // the message.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  }
  // The data directory and its parents were made, with 0755 less the umask.
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(Cli, TransfersRunInTheEngineBesideTheProgram) {
  // The engine program answers like kuv-torrent itself.
  EXPECT_EQ(
      run({"-capabilities"}, "kuv-torrent", kuv::test::binaryPath("kuv-torrent-engine").string())
          .out,
      kCapabilities);
  // A kuv-torrent without its engine beside it fails the transfer, after
  // the checks, with one error line.
  const auto lonely = root() / "bin" / "kuv-torrent";
  std::filesystem::create_directories(lonely.parent_path());
  // The copy stands alone in its folder, so a look beside the running program finds no engine
  // there.
  std::filesystem::copy_file(kuv::test::binaryPath("kuv-torrent"), lonely);
  const Outcome r =
      run({"-source", "x", "-dir", (root() / "d").string()}, "kuv-torrent", lonely.string());
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so no stage line may come before this error: it must not be
  // written until the engine has started.
  EXPECT_EQ(r.out, errorLine("start torrent engine: " + (root() / "bin").string() +
                             "/kuv-torrent-engine: No such file or directory"));
  // Capabilities are answered by kuv-torrent itself and work without the engine.
  EXPECT_EQ(run({"-capabilities"}, "kuv-torrent", lonely.string()).out, kCapabilities);
}

}  // namespace
