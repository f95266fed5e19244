// kuv-open: the application opener of kuv-native-host on systems without
// "/usr/bin/open". It takes the same arguments as that opener does when the
// host starts the desktop application:
//
//   kuv-open [-g] <bundle path>
//   kuv-open [-g] -b <bundle identifier>
//
// By path it runs "<bundle>/Contents/MacOS/<CFBundleExecutable>" read from
// "<bundle>/Contents/Info.plist". By identifier it runs the Exec line of the
// XDG desktop entry "<identifier>.desktop" (looked up in $XDG_DATA_HOME, then
// $XDG_DATA_DIRS), split into words without a shell, field codes dropped.
//
// "-g" (open without bringing the application to the front) has no portable
// equivalent for an arbitrary program, so it is handed to the application as
// the environment variable KUV_OPEN_BACKGROUND=1; without "-g" the variable is
// removed from the application's environment.
//
// The application is started detached (its own session, standard streams on
// /dev/null, no inherited descriptors) and kuv-open exits as soon as it has
// been executed: 0 when it started, 1 when it could not be found or run, 2 on
// a usage error.
#include <fcntl.h>
#include <plist/plist.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_info.hpp"
#include "platform/standard_descriptors.hpp"
#include "platform/terminal_text.hpp"
#include "platform/text_files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFileBytes = 1 << 20;

struct PlistDeleter {
  void operator()(plist_t p) const { plist_free(p); }
};

// "Contents/MacOS/<CFBundleExecutable>" below the bundle; nothing when the
// name is missing or would leave the MacOS folder.
std::optional<fs::path> bundleExecutable(const fs::path& bundle) {
  const auto data = kuv::platform::readRegularFile(bundle / "Contents/Info.plist", kMaxFileBytes);
  if (!data || data->empty()) {
    return std::nullopt;
  }
  plist_t raw = nullptr;
  plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &raw);
  std::unique_ptr<void, PlistDeleter> root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return std::nullopt;
  }
  plist_t node = plist_dict_get_item(root.get(), "CFBundleExecutable");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
    return std::nullopt;
  }
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) {
    return std::nullopt;
  }
  const std::string name(value);
  std::free(value);
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return bundle / "Contents/MacOS" / name;
}

std::vector<fs::path> applicationDirs() {
  std::vector<fs::path> dirs;
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    dirs.emplace_back(dataHome);
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    dirs.push_back(fs::path(home) / ".local/share");
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  std::string list =
      dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty() && dir[0] == '/') {  // relative entries are ignored, as XDG says
      dirs.emplace_back(dir);
    }
  }
  for (auto& dir : dirs) {
    dir /= "applications";
  }
  return dirs;
}

// The "Exec" value of the [Desktop Entry] group, escapes of the string type
// already undone.
std::optional<std::string> desktopExec(const std::string& text) {
  std::istringstream in(text);
  bool inEntry = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty() && line[0] == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.rfind("Exec", 0) != 0) {
      continue;
    }
    std::size_t i = 4;
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    if (i >= line.size() || line[i] != '=') {
      continue;  // "ExecSomething=" or a localised key
    }
    ++i;
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    std::string value;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        switch (next) {
          case 's':
            value += ' ';
            break;
          case 'n':
            value += '\n';
            break;
          case 't':
            value += '\t';
            break;
          case 'r':
            value += '\r';
            break;
          case '\\':
            value += '\\';
            break;
          default:
            value += '\\';
            value += next;
            break;
        }
      } else {
        value += line[i];
      }
    }
    return value;
  }
  return std::nullopt;
}

bool isFieldCode(const std::string& word) {
  return word.size() == 2 && word[0] == '%' && std::strchr("fFuUdDnNickvm", word[1]) != nullptr;
}

// Splits an Exec value into words as the desktop entry format quotes them,
// without a shell; field codes are dropped and "%%" becomes "%".
std::optional<std::vector<std::string>> execWords(const std::string& exec) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() && std::strchr("\"`$\\", exec[i + 1])) {
        word += exec[++i];
      } else {
        word += c;
      }
    } else if (c == '"') {
      quoted = true;
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) {
        words.push_back(word);
        word.clear();
        inWord = false;
      }
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quoted) {
    return std::nullopt;
  }
  if (inWord) {
    words.push_back(word);
  }
  std::vector<std::string> out;
  for (auto& w : words) {
    if (isFieldCode(w)) {
      continue;
    }
    std::string cleaned;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (w[i] == '%' && i + 1 < w.size()) {
        if (w[i + 1] == '%') {
          cleaned += '%';
        }
        ++i;  // any other field code inside a word is dropped
      } else {
        cleaned += w[i];
      }
    }
    out.push_back(cleaned);
  }
  if (out.empty() || out[0].empty()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::vector<std::string>> commandForIdentifier(const std::string& identifier) {
  if (identifier.empty() || identifier.find('/') != std::string::npos ||
      identifier.find("..") != std::string::npos) {
    return std::nullopt;
  }
  for (const auto& dir : applicationDirs()) {
    const auto text =
        kuv::platform::readRegularFile(dir / (identifier + ".desktop"), kMaxFileBytes);
    if (!text) {
      continue;
    }
    const auto exec = desktopExec(*text);
    return exec ? execWords(*exec) : std::nullopt;
  }
  return std::nullopt;
}

void closeDescriptorsFrom(unsigned first) {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, first, ~0U, 0U) == 0) {
    return;
  }
#endif
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (max > 0 ? max : 1024); ++fd) {
    ::close(static_cast<int>(fd));
  }
}

// Runs the command in a new session, detached from kuv-open, and reports
// whether exec succeeded (through a close-on-exec pipe).
bool startDetached(const std::vector<std::string>& command, bool background) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return false;
  }
  const pid_t first = ::fork();
  if (first < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second != 0) {
      ::_exit(second < 0 ? 1 : 0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::dup2(report[1], 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    report[1] = 3;
    closeDescriptorsFrom(4);
    if (background) {
      ::setenv("KUV_OPEN_BACKGROUND", "1", 1);
    } else {
      ::unsetenv("KUV_OPEN_BACKGROUND");
    }
    std::vector<char*> argv;
    for (const auto& word : command) {
      argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    if (command[0].find('/') != std::string::npos) {
      ::execv(argv[0], argv.data());
    } else {
      ::execvp(argv[0], argv.data());
    }
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n = -1;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

constexpr std::string_view kHelp =
    "Usage: kuv-open [-g] BUNDLE\n"
    "       kuv-open [-g] -b IDENTIFIER\n"
    "       kuv-open --help | --version\n"
    "\n"
    "Starts the KUV desktop application for kuv-native-host, detached from it.\n"
    "BUNDLE: runs Contents/MacOS/<CFBundleExecutable> of the application bundle,\n"
    "as named in its Contents/Info.plist. -b IDENTIFIER: runs the Exec line of the\n"
    "desktop entry IDENTIFIER.desktop (looked up in $XDG_DATA_HOME, then\n"
    "$XDG_DATA_DIRS).\n"
    "\n"
    "  -g             start it in the background: the application finds\n"
    "                 KUV_OPEN_BACKGROUND=1 in its environment\n"
    "  -b IDENTIFIER  start the application by its identifier\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 when the application was started, 1 when it could not be\n"
    "found or run, 2 on a usage error.\n";

int usageError(const std::string& problem) {
  const std::string text = kuv::platform::usageErrorText("kuv-open", problem);
  std::fputs(text.c_str(), stderr);
  return 2;
}

// Why the arguments after "-g" are not one bundle path or "-b IDENTIFIER".
std::string problemWith(const std::vector<std::string>& args, std::size_t i) {
  if (i == args.size()) return "missing bundle path or -b IDENTIFIER";
  if (args[i] == "-b") {
    if (i + 1 == args.size()) return "option '-b' needs a bundle identifier";
    return "unexpected argument '" + args[i + 2] + "'";
  }
  if (args[i].empty()) return "empty bundle path";
  if (args[i][0] == '-') return "unknown option '" + args[i] + "'";
  return "unexpected argument '" + args[i + 1] + "'";
}

}  // namespace

int main(int argc, char** argv) {
  // The exec report travels on a pipe: with fd 1 closed it would be given
  // number 1 and then replaced by /dev/null in the child, and a failed start
  // would read as a success.
  kuv::platform::openMissingStandardDescriptors();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty()) {
    if (const auto request = kuv::platform::personRequest(args[0]);
        request != kuv::platform::PersonRequest::None) {
      return kuv::platform::answerPersonRequest(request, "kuv-open", kHelp);
    }
  }
  std::size_t i = 0;
  bool background = false;
  if (i < args.size() && args[i] == "-g") {
    background = true;
    ++i;
  }
  std::optional<std::vector<std::string>> command;
  if (i + 2 == args.size() && args[i] == "-b") {
    command = commandForIdentifier(args[i + 1]);
    if (!command) {
      std::fprintf(stderr, "kuv-open: no application for identifier %s\n",
                   kuv::platform::terminalText(args[i + 1]).c_str());
      return 1;
    }
  } else if (i + 1 == args.size() && !args[i].empty() && args[i][0] != '-') {
    const auto executable = bundleExecutable(fs::path(args[i]));
    if (!executable) {
      std::fprintf(stderr, "kuv-open: %s is not an application bundle\n",
                   kuv::platform::terminalText(args[i]).c_str());
      return 1;
    }
    command = std::vector<std::string>{executable->string()};
  } else {
    return usageError(problemWith(args, i));
  }
  if (!startDetached(*command, background)) {
    // The program comes from a desktop entry or a bundle: any bytes at all.
    std::fprintf(stderr, "kuv-open: cannot start %s\n",
                 kuv::platform::terminalText((*command)[0]).c_str());
    return 1;
  }
  return 0;
}
