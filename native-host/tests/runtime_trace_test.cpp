/*
 * Checks the runtime trace from its text rules up to the file on disk. The first tests cover the
 * pure helpers that clean details, map identifiers and format times. The file tests then write
 * through RuntimeTrace to a path under the sandbox home and read the result back, checking line
 * shape, file mode, unusable targets and writers in several threads and processes.
 */
#include "native-host/runtime_trace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/sandbox.hpp"

namespace kuv::host {
namespace {

// Whole pieces are joined, so a piece of several bytes, such as an accented letter, is not split.
// A count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

struct SafeCase {
  std::string name;
  std::string text;
  int limit;
  std::string expected;
};

TEST(TraceSafe, CleansAndCuts) {
  // Addresses are replaced before long runs, and both before the cut. "token=" plus 18 letters is
  // a run of 24 and goes as a whole, label included, while 23 letters stay. An address reaches to
  // the next white space, so the comma after z=2 vanishes with it. The limit counts visible
  // characters: an emoji joined from several code points is one.
  const std::vector<SafeCase> cases = {
      {"plain", "host-received", 160, "host-received"},
      {"empty", "", 160, ""},
      {"label of 70 cut to 64", repeat("LABEL ", 12) /* 72 */, 64, repeat("LABEL ", 10) + "LABE"},
      {"detail of 200 counts characters not bytes", repeat("\xC3\xA9", 200), 160,
       repeat("\xC3\xA9", 160)},
      {"limit 0 keeps one character", "xyz", 0, "x"},
      {"negative limit keeps one character", "xyz", -3, "x"},
      {"address with query swallowed to white space", "path=https://a.example/x?y=1&z=2, next", 160,
       "path=<url> next"},
      {"capitalised scheme", "go HTTPS://Example.COM/dl then", 160, "go <url> then"},
      {"plain http", "http://127.0.0.1:18767/status", 160, "<url>"},
      {"24-character run redacted", "token=" + repeat("A", 18) + " end", 160, "<redacted> end"},
      {"23-character run stays", repeat("b", 23) + " end", 160, repeat("b", 23) + " end"},
      {"run of token characters with = and -", "t " + repeat("ab=-_9", 5), 160, "t <redacted>"},
      {"url marker not cut by the run pattern", "https://x.example/" + repeat("Q", 40), 160,
       "<url>"},
      {"line feed", "a\nb", 160, "a b"},
      {"CR LF gives two spaces", "a\r\nb", 160, "a  b"},
      {"combining marks count once", repeat("e\xCC\x81", 3), 2, repeat("e\xCC\x81", 2)},
      {"emoji ZWJ sequence counts once",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"
       "abc",
       2,
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"
       "a"},
      {"redaction before cutting", "https://a.example/" + repeat("z", 300), 3, "<ur"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(traceSafe(c.text, c.limit), c.expected) << c.name;
  }
  // "word " has five characters, so the default limit of 160 keeps exactly 32 of the 40 pieces.
  EXPECT_EQ(traceSafe(repeat("word ", 40)), repeat("word ", 32)) << "default limit 160";
}

TEST(TraceIdentifier, MapsCharacters) {
  // Letters and digits outside ASCII stay, while a space, slash, question mark, line feed, tab or
  // emoji each becomes one underscore. The limit of 96 counts characters: 96 two-byte letters make
  // 192 bytes.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "none"},
      {std::string(), "none"},
      {std::string("req-1_a.b:c"), "req-1_a.b:c"},
      {std::string("a b/c?d\ne\tf"), "a_b_c_d_e_f"},
      {std::string("\xC3\xA9\xD0\xB6-\xD9\xA3\xC2\xBD"), "\xC3\xA9\xD0\xB6-\xD9\xA3\xC2\xBD"},
      {std::string("e\xCC\x81x"), "e\xCC\x81x"},
      {std::string("\xF0\x9F\x98\x80!"), "__"},
      {repeat("x", 100), repeat("x", 96)},
      {repeat("\xD0\xB6", 100), repeat("\xD0\xB6", 96)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(traceIdentifier(input), expected) << input.value_or("<absent>");
  }
}

TEST(TraceTimestamp, UtcWholeSeconds) {
  // The 987 milliseconds must be dropped, not rounded, or the seconds would read 10 instead of 09.
  const auto when =
      std::chrono::system_clock::from_time_t(1769846709) + std::chrono::milliseconds(987);
  EXPECT_EQ(traceTimestamp(when), "2026-01-31T08:05:09Z");
}

class RuntimeTraceFile : public kuv::test::Sandbox {
 protected:
  std::filesystem::path traceFile() const {
    return home() / "Library/Application Support/KUV/Diagnostics/runtime-transport-trace.log";
  }
  // Splits at line feeds and drops them. A last line without a line feed would still count as a
  // line.
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(RuntimeTraceFile, CreatesFolderAndFileWithOwnerOnlyMode) {
  RuntimeTrace trace(traceFile());
  // The space in the identifier and the line feed in the detail would break the line format, so
  // both must come out replaced: "r 1" as r_1, the line feed as a space.
  trace.traceRuntime(std::string("r 1"), "NATIVE MESSAGE RECEIVED",
                     "path=https://x.example/?a=b\nnext");
  trace.traceRuntime(std::nullopt, "PRIVATE BRIDGE READY", "route=18767");

  struct stat st {};
  ASSERT_EQ(::stat(traceFile().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well, so an extra bit there fails the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto got = lines(readFile(traceFile()));
  ASSERT_EQ(got.size(), 2u);
  // The time differs from run to run, so only its shape is matched; group 1 holds the rest of the
  // line for an exact comparison.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \| (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(got[0], m, shape)) << got[0];
  EXPECT_EQ(m[1].str(), "r_1 | NATIVE MESSAGE RECEIVED | path=<url> next");
  ASSERT_TRUE(std::regex_match(got[1], m, shape)) << got[1];
  EXPECT_EQ(m[1].str(), "none | PRIVATE BRIDGE READY | route=18767");
}

TEST_F(RuntimeTraceFile, ExistingFileIsAppendedAndBroughtBackTo0600) {
  // The mode starts wider than wanted, so the check below shows that tracing narrows an existing
  // file and not just a new one.
  writeFile(traceFile(), "earlier line\n", 0644);
  RuntimeTrace trace(traceFile());
  trace.traceRuntime(std::nullopt, "L", "d");
  struct stat st {};
  ASSERT_EQ(::stat(traceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto got = lines(readFile(traceFile()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "earlier line");
  EXPECT_TRUE(got[1].ends_with(" | none | L | d")) << got[1];
}

TEST_F(RuntimeTraceFile, UnusableLocationsLoseTheLineQuietly) {
  // A plain file where the Diagnostics folder belongs.
  const auto diagnostics = traceFile().parent_path();
  // With a file in the folder's place, the folder cannot be created and the trace cannot be
  // opened; the call must still return, and leave that file as it was.
  writeFile(diagnostics, "not a folder");
  RuntimeTrace blocked(traceFile());
  blocked.traceRuntime(std::nullopt, "L", "d");
  EXPECT_EQ(readFile(diagnostics), "not a folder");

  // A symbolic link planted in place of the trace is not followed.
  const auto other = root() / "other";
  const auto victim = other / "victim.txt";
  writeFile(victim, "keep");
  const auto linked = other / "Diagnostics/runtime-transport-trace.log";
  std::filesystem::create_directories(linked.parent_path());
  // The link has the trace's own name and leads to a writable file, so an open that followed it
  // would add a line to victim.txt.
  std::filesystem::create_symlink(victim, linked);
  RuntimeTrace redirected(linked);
  redirected.traceRuntime(std::nullopt, "L", "d");
  EXPECT_EQ(readFile(victim), "keep");
}

// Only a regular file of the user's own is the trace; anything else in its
// place costs the line and never holds the caller.
TEST_F(RuntimeTraceFile, FifosDevicesAndOtherUsersFilesGetNothing) {
  std::filesystem::create_directories(traceFile().parent_path());
  ASSERT_EQ(::mkfifo(traceFile().c_str(), 0600), 0);
  RuntimeTrace trace(traceFile());
  // Without a reader a blocking open would wait for one forever.
  trace.traceRuntime(std::nullopt, "L", "no reader");

  // With a reader the open succeeds, and the line must still not go there.
  const int reader = ::open(traceFile().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  trace.traceRuntime(std::nullopt, "L", "with reader");
  char byte = 0;
  // Zero means that no writer holds the FIFO and -1 that nothing is waiting or the read failed;
  // only 1 would mean that a byte arrived.
  EXPECT_LE(::read(reader, &byte, 1), 0) << "a trace line went into the FIFO";
  ::close(reader);

  // Giving a file away needs root, so this part is passed over for other users.
  if (::geteuid() == 0) {
    // root can hand the file to someone else; the host must not write to it.
    std::filesystem::remove(traceFile());
    writeFile(traceFile(), "theirs\n", 0644);
    ASSERT_EQ(::chown(traceFile().c_str(), 65534, 65534), 0);
    trace.traceRuntime(std::nullopt, "L", "d");
    EXPECT_EQ(readFile(traceFile()), "theirs\n");
    struct stat st {};
    ASSERT_EQ(::stat(traceFile().c_str(), &st), 0);
    // The mode must stay 0644 too: the owner has to be checked before the file is narrowed to
    // 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644U);
  }
}

// Several threads in each of several processes append at the same moment; every
// line must arrive whole.
TEST_F(RuntimeTraceFile, ConcurrentAppendsNeverTearLines) {
  constexpr int kProcesses = 4;
  constexpr int kThreads = 3;
  constexpr int kLines = 300;
  // 30 pieces of 4 characters make 120, and with a number of up to three digits and a space the
  // detail stays below the limit of 160. Its words are too short to be redacted.
  const std::string padding = repeat("pad ", 30);
  auto writeAll = [&](int process) {
    // Each process builds its own RuntimeTrace after the fork, so a lock held inside one object
    // cannot keep the processes apart; the threads of one process share theirs.
    RuntimeTrace trace(traceFile());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          trace.traceRuntime(std::to_string(process) + "-" + std::to_string(t), "LINE",
                             std::to_string(i) + " " + padding);
        }
      });
    }
    for (auto& thread : threads) {
      thread.join();
    }
  };
  std::vector<pid_t> children;
  for (int p = 1; p < kProcesses; ++p) {
    // The children are forked before this process starts its own writer threads, so none of them
    // is copied in the middle of a write.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit right after writing, so it does not go on to the checks or
      // run the parent's exit handlers.
      writeAll(p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The parent writes as process 0 beside its children, then waits for them, so the file is
  // complete before it is read.
  writeAll(0);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // One digit each for process and thread is enough while both counts stay below ten.
  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \| (\d)-(\d) \| LINE \| (\d+) (.*))");
  std::map<std::string, int> perWriter;
  const auto got = lines(readFile(traceFile()));
  // 4 processes with 3 threads of 300 lines make 3600 lines; a lost or split line changes the
  // count.
  ASSERT_EQ(got.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
  for (const auto& line : got) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[4].str(), traceSafe(std::to_string(std::stoi(m[3].str())) + " " + padding)
                              .substr(m[3].str().size() + 1));
    // Counting per writer shows whose lines are missing: 12 writers with 300 lines each are
    // expected.
    ++perWriter[m[1].str() + "-" + m[2].str()];
  }
  EXPECT_EQ(perWriter.size(), static_cast<size_t>(kProcesses * kThreads));
  for (const auto& [writer, count] : perWriter) {
    EXPECT_EQ(count, kLines) << writer;
  }
}

}  // namespace
}  // namespace kuv::host
