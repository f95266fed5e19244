// kuv-bridge-sim: runs the bridge stand-in as a program, so that a person (or
// a launcher under test) can use kuv-native-host against it by hand.
//
//   kuv-bridge-sim --home DIR --bundle DIR [--private-delay SECONDS]
//                  [--no-private] [--app-version V] [--bundle-version V]
//                  [--public-port N] [--private-port N] [--log-requests]
//                  [--sized-answer PATH=BYTES]... [--faults SEED]
//
// Before it listens it writes fresh credentials where the native host reads
// them:
//   DIR(home)/Library/Application Support/KUV/bridge-token     (mode 0600)
//   DIR(bundle)/Contents/Resources/kuv-bootstrap-capability.txt (64 hex, 0600)
//   DIR(bundle)/Contents/Info.plist  (CFBundleShortVersionString, default 2.1),
//     only when the bundle has none: an installed bundle's own plist names
//     the executable that the opener starts and must stay as it is.
// Then it prints one line "ready" on stdout and serves until SIGINT or
// SIGTERM. --no-private keeps the private bridge down until a client posts
// "v1/restart-browser-bridge"; --private-delay is how long it then takes to
// come up. --log-requests writes one line per request to stderr, with the
// credentials left out. --sized-answer pads the private bridge's JSON answer
// on PATH ("/status", also when relayed through "v1/legacy-api") to exactly
// BYTES bytes, e.g. to see how a client handles a reply too large to pass
// on. --faults makes about a third of the requests misbehave (hang, drip,
// hang up inside the body, garbage, a huge body, a wrong Content-Length),
// drawn from SEED so that a run can be repeated. Exit status: 0 after a signal, 2 on a bad command
// line, 1 when a file cannot be written or a port cannot be bound.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/markup_text.hpp"
#include "platform/program_info.hpp"
#include "platform/terminal_text.hpp"
#include "tools/bridge_sim.hpp"

namespace {

namespace fs = std::filesystem;

struct CommandLine {
  fs::path home;
  fs::path bundle;
  double privateDelaySeconds = 0.0;
  bool startPrivate = true;
  std::string appVersion = "2.1";
  std::string bundleVersion = "2.1";
  int publicPort = 18766;
  int privatePort = 18767;
  bool logRequests = false;
  std::vector<std::pair<std::string, std::size_t>> sizedAnswers;  // path, bytes
  std::optional<std::uint64_t> faultSeed;
};

constexpr std::string_view kHelp =
    "Usage: kuv-bridge-sim --home DIR --bundle DIR [OPTION]...\n"
    "       kuv-bridge-sim --help | --version\n"
    "\n"
    "Stands in for the KUV desktop application's bridge on 127.0.0.1: writes a\n"
    "bridge token under DIR(home)/Library/Application Support/KUV/, a bootstrap\n"
    "capability (and an Info.plist when there is none) into the bundle, prints\n"
    "\"ready\" and serves until SIGINT or SIGTERM.\n"
    "\n"
    "  --home DIR               the home folder whose bridge token is written\n"
    "  --bundle DIR             the application bundle to fill in\n"
    "  --no-private             keep the private bridge down until a client asks\n"
    "                           to restart it\n"
    "  --private-delay SECONDS  how long the private bridge then takes to come up\n"
    "  --app-version V          the version the bridge reports (default 2.1)\n"
    "  --bundle-version V       the version of a new Info.plist (default 2.1)\n"
    "  --public-port N          the public port (default 18766)\n"
    "  --private-port N         the private port (default 18767)\n"
    "  --log-requests           one line per request on stderr, credentials left out\n"
    "  --sized-answer PATH=BYTES  pad the private bridge's answer on PATH to BYTES\n"
    "  --faults SEED            make about a third of the requests misbehave\n"
    "  -h, --help               print this help and exit\n"
    "      --version            print the version and exit\n"
    "\n"
    "Exit status: 0 after a signal, 1 when a file cannot be written or a port\n"
    "cannot be bound, 2 on a usage error.\n";

std::optional<int> parsePort(const std::string& text) {
  try {
    std::size_t used = 0;
    const int port = std::stoi(text, &used);
    if (used != text.size() || port < 1 || port > 65535) return std::nullopt;
    return port;
  } catch (...) {
    return std::nullopt;
  }
}

// "PATH=BYTES" with an absolute PATH and a decimal byte count.
std::optional<std::pair<std::string, std::size_t>> parseSizedAnswer(const std::string& text) {
  const auto equals = text.rfind('=');
  if (equals == std::string::npos || equals == 0 || text.front() != '/') return std::nullopt;
  const std::string digits = text.substr(equals + 1);
  if (digits.empty() || digits.size() > 12 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, equals), static_cast<std::size_t>(std::stoull(digits))};
}

// The command line, or the problem with it in a few words.
std::variant<CommandLine, std::string> parse(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--no-private") {
      line.startPrivate = false;
      continue;
    }
    if (flag == "--log-requests") {
      line.logRequests = true;
      continue;
    }
    if (flag != "--home" && flag != "--bundle" && flag != "--app-version" &&
        flag != "--bundle-version" && flag != "--private-delay" && flag != "--public-port" &&
        flag != "--private-port" && flag != "--sized-answer" && flag != "--faults") {
      return flag.starts_with("-") ? "unknown option '" + flag + "'"
                                   : "unexpected argument '" + flag + "'";
    }
    if (i + 1 >= args.size()) return "option '" + flag + "' needs a value";
    const std::string& given = args[++i];
    const std::string invalid = "invalid value '" + given + "' for " + flag;
    if (flag == "--home") {
      line.home = given;
    } else if (flag == "--bundle") {
      line.bundle = given;
    } else if (flag == "--app-version") {
      line.appVersion = given;
    } else if (flag == "--sized-answer") {
      const auto sized = parseSizedAnswer(given);
      if (!sized) return invalid;
      line.sizedAnswers.push_back(*sized);
    } else if (flag == "--faults") {
      if (given.empty() || given.size() > 19 ||
          given.find_first_not_of("0123456789") != std::string::npos) {
        return invalid;
      }
      line.faultSeed = std::stoull(given);
    } else if (flag == "--bundle-version") {
      line.bundleVersion = given;
    } else if (flag == "--private-delay") {
      try {
        std::size_t used = 0;
        line.privateDelaySeconds = std::stod(given, &used);
        if (used != given.size() || !(line.privateDelaySeconds >= 0.0)) return invalid;
      } catch (...) {
        return invalid;
      }
    } else {
      const auto port = parsePort(given);
      if (!port) return invalid;
      (flag == "--public-port" ? line.publicPort : line.privatePort) = *port;
    }
  }
  if (line.home.empty()) return std::string("missing --home DIR");
  if (line.bundle.empty()) return std::string("missing --bundle DIR");
  return line;
}

// Writes the whole file beside the target and renames it into place.
bool writeFileAtomically(const fs::path& target, std::string_view content, mode_t mode) {
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  return !error && kuv::platform::replaceFileAtomically(target, content, mode).empty();
}

std::string infoPlist(std::string_view version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleIdentifier</key>\n  <string>com.tamsory.kuv</string>\n"
         "  <key>CFBundleShortVersionString</key>\n  <string>" +
         kuv::platform::escapedMarkup(version) + "</string>\n</dict>\n</plist>\n";
}

// One line per request; credential headers and bodies (the legacy wrapper
// carries a session token) are never printed.
void logRequest(const kuv::tools::RecordedRequest& request) {
  std::string line = request.side == kuv::tools::BridgeSide::Public ? "public " : "private ";
  line += request.method + " " + request.target;
  line += " user-agent=\"" + request.header("User-Agent").value_or("") + "\"";
  line += " body-bytes=" + std::to_string(request.body.size());
  // The target and the user agent are the client's bytes.
  std::fputs((kuv::platform::terminalText(line) + "\n").c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string& arg : args) {
    if (const auto request = kuv::platform::personRequest(arg);
        request != kuv::platform::PersonRequest::None) {
      return kuv::platform::answerPersonRequest(request, "kuv-bridge-sim", kHelp);
    }
  }
  const auto parsed = parse(args);
  if (const auto* problem = std::get_if<std::string>(&parsed)) {
    std::fputs(kuv::platform::usageErrorText("kuv-bridge-sim", *problem).c_str(), stderr);
    return 2;
  }
  const CommandLine* line = &std::get<CommandLine>(parsed);

  // Block the stop signals before any thread starts so that only sigwait
  // below receives them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  kuv::tools::BridgeSimOptions options;
  options.publicPort = line->publicPort;
  options.privatePort = line->privatePort;
  options.startPrivate = line->startPrivate;
  options.appVersion = line->appVersion;
  options.privateDelay =
      std::chrono::milliseconds(static_cast<long long>(line->privateDelaySeconds * 1000.0));
  if (line->faultSeed) options.faults = kuv::tools::FaultMode{.seed = *line->faultSeed};
  options.capability = kuv::tools::randomHex(32);
  options.bridgeToken = kuv::tools::randomHex(32);

  const fs::path tokenFile = line->home / "Library/Application Support/KUV/bridge-token";
  const fs::path capabilityFile = line->bundle / "Contents/Resources/kuv-bootstrap-capability.txt";
  const fs::path plistFile = line->bundle / "Contents/Info.plist";
  if (!writeFileAtomically(tokenFile, options.bridgeToken + "\n", 0600) ||
      !writeFileAtomically(capabilityFile, options.capability + "\n", 0600) ||
      (!fs::exists(plistFile) &&
       !writeFileAtomically(plistFile, infoPlist(line->bundleVersion), 0644))) {
    std::fputs("kuv-bridge-sim: cannot write the credential files\n", stderr);
    return 1;
  }

  auto sim = kuv::tools::BridgeSim::start(options);
  if (!sim) {
    std::fputs("kuv-bridge-sim: cannot listen on the bridge ports\n", stderr);
    return 1;
  }
  if (line->logRequests) sim->onRequest(logRequest);
  for (const auto& [path, bytes] : line->sizedAnswers) {
    kuv::tools::EndpointOverride sized;
    sized.answerBytes = bytes;
    sim->setOverride(kuv::tools::BridgeSide::Private, path, sized);
  }

  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  int received = 0;
  while (sigwait(&stopSignals, &received) != 0) {
  }
  sim.reset();
  return 0;
}
