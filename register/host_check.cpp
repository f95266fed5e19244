#include "register/host_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/full_write.hpp"
#include "platform/native_messaging.hpp"
#include "platform/terminal_text.hpp"
#include "register/child_process.hpp"
#include "safari-extension/extension_texts.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

// The modifier-key query is answered by the native host itself, and an action
// the extension host does not know by the extension host itself: neither needs
// the desktop application nor changes anything.
constexpr std::string_view kNativeQuery = R"({"action":"option-state-v20"})";
constexpr std::string_view kExtensionProbeAction = "kuv-register-check";

bool goodReply(const nlohmann::json& reply, HostKind kind) {
  if (!reply.is_object()) {
    return false;
  }
  const auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean()) {
    return false;
  }
  if (kind == HostKind::Native) {
    const auto pressed = reply.find("optionPressed");
    return ok->get<bool>() && pressed != reply.end() && pressed->is_boolean();
  }
  const auto error = reply.find("error");
  return !ok->get<bool>() && error != reply.end() && error->is_string() &&
         error->get<std::string>() ==
             std::string(extension::texts::kUnsupportedAction) + std::string(kExtensionProbeAction);
}

std::string probeMessage(HostKind kind) {
  if (kind == HostKind::Native) {
    return std::string(kNativeQuery);
  }
  return nlohmann::json{{"action", kExtensionProbeAction}}.dump();
}

// Stops the child when the deadline passes first, so that a host that never
// answers cannot hold the check.
class Deadline {
 public:
  Deadline(ChildProcess& child, std::chrono::milliseconds timeout)
      : watcher_([this, &child, timeout] {
          std::unique_lock lock(mutex_);
          if (!done_.wait_for(lock, timeout, [this] { return finished_; })) {
            expired_ = true;
            child.kill();
          }
        }) {}
  ~Deadline() { finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the deadline had passed.
  bool finish() {
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
    }
    done_.notify_all();
    if (watcher_.joinable()) {
      watcher_.join();
    }
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

std::string seconds(std::chrono::milliseconds timeout) {
  return std::to_string((timeout.count() + 999) / 1000) + " s";
}

}  // namespace

std::string checkHost(const HostStart& start, HostKind kind, std::chrono::milliseconds timeout) {
  // A launcher's path is one inside the sandbox, where only flatpak run looks.
  if (!start.throughLauncher) {
    struct stat info {};
    if (start.descriptor < 0) {
      return "missing program " + platform::terminalText(start.program.string());
    }
    if (::fstat(start.descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
      return "not executable: " + platform::terminalText(start.program.string());
    }
  }
  auto started = start.throughLauncher ? ChildProcess::start(start.argv)
                                       : ChildProcess::startFrom(start.descriptor, start.argv);
  if (auto* error = std::get_if<std::string>(&started)) {
    return (start.throughLauncher ? "launcher failed: " : "") + platform::terminalText(*error);
  }
  auto& child = *std::get<std::unique_ptr<ChildProcess>>(started);

  std::optional<std::string> body;
  bool expired = false;
  {
    Deadline deadline(child, timeout);
    const auto message = probeMessage(kind);
    // A host that is gone before it reads answers nothing; that is judged below.
    (void)platform::writeAll(child.input(), platform::lengthPrefix(message.size()) + message);
    platform::NativeMessageReader reader(child.output());
    body = reader.readNativeMessage();
    expired = deadline.finish();
  }
  // The end of input tells the host the browser is done with it.
  child.closeInput();
  auto status = child.wait(std::chrono::seconds(5));
  if (!status) {
    child.kill();
    status = child.wait(std::chrono::seconds(5));
  }
  if (!body) {
    if (expired) {
      return "no reply within " + seconds(timeout);
    }
    const auto why = platform::terminalText(child.lastErrorLine());
    const auto exit = status ? " (exit status " + std::to_string(*status) + ")" : std::string();
    return std::string(start.throughLauncher ? "launcher failed" : "no reply") + exit +
           (why.empty() ? "" : ": " + why);
  }
  const auto reply = platform::jsonValue(*body);
  if (!reply || !goodReply(*reply, kind)) {
    constexpr std::size_t kShown = 200;
    return "bad reply: " + platform::terminalText(body->substr(0, kShown));
  }
  return {};
}

}  // namespace kuv::registration
