#include "torrent-helper/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "platform/full_write.hpp"
#include "platform/program_info.hpp"
#include "platform/terminal_text.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/event_encoding.hpp"
#include "torrent-helper/flags.hpp"
#include "torrent-helper/terminal_sentences.hpp"
#include "torrent-helper/terminal_status.hpp"
#include "torrent-helper/transfer_confinement.hpp"

namespace kuv::torrent {
namespace {

void writeStderr(const std::string& text) {
  // Nothing more can be said when stderr is gone.
  (void)platform::writeAll(STDERR_FILENO, text);
}

// The usage as printed: the program's name is whatever started it.
std::string shownUsage(const std::string& program) {
  return platform::terminalText(usageText(program), platform::LineBreaks::Kept);
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string makeDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return "mkdir " + path + ": " + std::strerror(ENOTDIR);
  }
  // Parent first, skipping trailing separators and the last element.
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  std::size_t parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  if (parentEnd > 0) {
    if (std::string error = makeDirectories(path.substr(0, parentEnd)); !error.empty()) {
      return error;
    }
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    const int error = errno;
    // Someone else may have made it in the meantime.
    if (isDirectory(path)) return {};
    return "mkdir " + path + ": " + std::strerror(error);
  }
  return {};
}

int runHelper(int argc, char** argv, TransferRunner transfer, const char* handsOverTo) {
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kuv-torrent";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // A bad command line is the parent's mistake, not a run that failed: it goes
  // to stderr with the usage and status 2, and no event is written.
  const ParseResult parsed = parseFlags(args);
  if (const auto* bad = std::get_if<BadCommandLine>(&parsed)) {
    writeStderr(platform::terminalText(bad->message) + "\n" + shownUsage(program));
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(parsed)) {
    // The usage text stays as scripts know it; a person reading it on a
    // terminal also learns what the flags alone do not say.
    writeStderr(shownUsage(program) + (::isatty(STDERR_FILENO) == 1 ? helpClosingLine() : ""));
    return 0;
  }
  if (std::holds_alternative<VersionRequested>(parsed)) {
    // Asked for by a person; it never reaches the event stream's reader,
    // who does not send this flag.
    (void)platform::writeAll(STDOUT_FILENO, platform::versionText("kuv-torrent"));
    return 0;
  }
  const Parsed& flags = std::get<Parsed>(parsed);
  const Options options = flags.options;
  // What comes after the flags changes nothing; whoever typed it learns that
  // here, once: the engine is given the flags alone.
  if (!flags.ignored.empty()) {
    writeStderr("kuv-torrent: " + ignoredArgumentsSentence(flags.ignored, flags.bareBooleanBefore) +
                "\n");
  }
  std::vector<char*> flagsOnly(argv, argv + (argc - static_cast<int>(flags.ignored.size())));
  flagsOnly.push_back(nullptr);
  EventWriter out(STDOUT_FILENO);
  // A person at a terminal also reads why a check failed.
  std::optional<TerminalStatus> status;
  if (::isatty(STDERR_FILENO) == 1) {
    status.emplace(STDERR_FILENO, sameTerminal(STDOUT_FILENO, STDERR_FILENO));
    out.observe(&*status);
  }

  // The capability probe answers whatever else the command line holds, and
  // before anything slow: the desktop application waits for it.
  if (options.capabilities) {
    out.write(CapabilityEvent{});
    return 0;
  }

  // Checks in a fixed order, so that a command line with several faults
  // always reports the same one; the data directory is made only once
  // everything else has passed.
  const std::function<void()> noCleanup;
  auto failCheck = [&](const std::string& text) {
    fail(out, {text, checkFailureSentence(text, options.dir)}, noCleanup);
  };
  if (trimSpace(options.source).empty() || trimSpace(options.dir).empty()) {
    failCheck(texts::kSourceAndDirRequired);
  }
  if (options.downloadLimit < 0 || options.uploadLimit < 0) failCheck(texts::kNegativeRateLimit);
  if (options.seedOnly && options.noUpload) failCheck(texts::kSeedOnlyNeedsUpload);
  if (std::string error = makeDirectories(options.dir); !error.empty()) failCheck(error);

  // From here on a fault in what parses the source or the peers' messages
  // can write nowhere but where the transfer's files go. Whether it could
  // not be confined is said by the program that runs the transfer, once.
  if (const auto confinement = confineTransfer(options, handsOverTo);
      !confinement.confined() && handsOverTo == nullptr) {
    out.explain("Running unconfined: " + confinement.unconfinedBecause + ".");
  }

  // The transfer draws its own line; this one must not clear anything.
  out.observe(nullptr);
  status.reset();
  return transfer(options, flagsOnly.data());
}

void fail(EventWriter& out, const Failure& failure, const std::function<void()>& cleanup) {
  Event error;
  error.type = "error";
  error.error = failure.text;
  out.write(error);
  out.explain(failure.sentence);
  if (cleanup) cleanup();
  ::_exit(1);
}

int execTransferEngine(const Options&, char** argv) {
  EventWriter out(STDOUT_FILENO);
  std::optional<TerminalStatus> status;
  if (::isatty(STDERR_FILENO) == 1) {
    status.emplace(STDERR_FILENO, sameTerminal(STDOUT_FILENO, STDERR_FILENO));
    out.observe(&*status);
  }
  auto failStart = [&](const std::string& cause) {
    fail(out, {"start torrent engine: " + cause, engineFailureSentence(cause)}, {});
  };
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) failStart(std::strerror(errno));
  std::string engine(self.data(), static_cast<std::size_t>(n));
  engine = engine.substr(0, engine.rfind('/') + 1) + kEngineProgram;
  // Same flags, same argv[0]: the engine parses them again and goes on from
  // the checks that already passed here.
  ::execv(engine.c_str(), argv);
  failStart(engine + ": " + std::strerror(errno));
  std::abort();  // failStart does not return
}

}  // namespace kuv::torrent
