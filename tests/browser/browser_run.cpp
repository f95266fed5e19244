/*
 * Runs one end-to-end test of the native hosts in a real browser: it installs the host programs
 * under a root folder, generates an extension folder with a list of steps, and has a Python driver
 * start the browser on it. The extension reports over HTTP to a loopback server inside the test
 * process, whose handlers store results under a lock that the waiting and reading methods take
 * too. The usual order is runAs if another user is wanted, startBridge and installHosts, launch,
 * waitUntilDone, steps, close, then remainingHosts. Methods that return a string return an empty
 * one for success and otherwise the reason for the failure.
 */
#include "browser/browser_run.hpp"

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/sandbox.hpp"

namespace kuv::test {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kBrowserTests = fs::path(KUV_SOURCE_DIR) / "tests/browser";
// Debian's interpreter: it has python3-websockets, which Firefox's driver needs.
constexpr const char* kPython = "/usr/bin/python3";

// A file that cannot be opened gives an empty text, not an error.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A failure to create the folder is not reported by itself; opening the file then fails and gives
// the message.
std::string writeText(const fs::path& path, const std::string& text) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a write that fails only at this point still shows in the stream
  // state tested next.
  out.close();
  return out ? "" : "cannot write " + path.string();
}

// The folder where this run's browser looks for host manifests in `home`.
fs::path manifestFolder(Browser browser, const fs::path& home) {
  return browser == Browser::chromium ? home / ".config/chromium/NativeMessagingHosts"
                                      : home / ".mozilla/native-messaging-hosts";
}

}  // namespace

// These strings also go to kuv-register and the driver as the --browser value and pick the
// manifest.<name>.json that launch copies, so a change here must be made in all of those places.
const char* browserName(Browser browser) {
  return browser == Browser::chromium ? "chromium" : "firefox";
}

// Takes the extension's reports and serves the files its steps need. Every
// answer allows any origin, so the extension's requests never depend on how
// a browser grants host permissions.
struct BrowserRun::ReportServer {
  httplib::Server server;
  std::thread thread;
  // Stays at or below 0 when no port could be bound; launch checks this before it starts anything.
  int port = -1;
  // Guards the four members below, which the server's handler threads and the test's thread both
  // use.
  mutable std::mutex lock;
  std::condition_variable changed;
  std::map<std::string, std::string> files;
  // Keyed by step name, so a second report for the same step replaces the first.
  std::map<std::string, json> steps;
  // Neither this nor the failure below is ever cleared, so one BrowserRun can wait for one launch
  // only.
  std::optional<json> done;
  std::optional<std::string> failed;

  ReportServer() {
    server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    server.Post("/(started|step|done|failed)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // With exceptions turned off, malformed JSON gives a discarded value, which is
                  // turned into a failure below so that the waiting test ends at once.
                  json body = json::parse(req.body, nullptr, false);
                  {
                    std::lock_guard guard(lock);
                    const std::string kind = req.matches[1];
                    if (body.is_discarded()) {
                      failed = "unreadable report on /" + kind;
                    } else if (kind == "step") {
                      const std::string name = body.value("name", "");
                      body.erase("name");
                      steps[name] = std::move(body);
                    } else if (kind == "done") {
                      done = std::move(body);
                    } else if (kind == "failed") {
                      failed = body.value("error", "no reason given");
                    }
                  }
                  // Notified after the guard's scope has ended, so the woken thread can take the
                  // lock without first waiting for this one.
                  changed.notify_all();
                  res.set_content("", "text/plain");
                });
    server.Get("/files/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock);
      const auto found = files.find(req.matches[1]);
      if (found == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    // Binding before the thread starts makes the port known to the constructor's caller, while
    // listening blocks and needs a thread of its own.
    port = server.bind_to_any_port("127.0.0.1");
    if (port > 0) {
      // The loop after this waits until the server really runs, so a stop from the destructor
      // cannot come before the listening has begun.
      thread = std::thread([this] { server.listen_after_bind(); });
      while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~ReportServer() {
    // Stopping makes the listening call return, which lets the join end; after a failed bind there
    // is no thread to join.
    server.stop();
    if (thread.joinable()) thread.join();
  }
};

// The report server listens from here on, before any browser exists. The two folders are built
// from the member root_, because the parameter has been moved from by then.
BrowserRun::BrowserRun(Browser browser, fs::path root, fs::path home)
    : browser_(browser),
      root_(std::move(root)),
      home_(std::move(home)),
      hostFolder_(root_ / "hosts"),
      bundle_(root_ / "KUV.app"),
      server_(std::make_unique<ReportServer>()) {}

// Each entry of remainingHosts begins with the process ID, as in "1234 /path/program", and stol
// stops at the space.
BrowserRun::~BrowserRun() {
  // The driver's end takes the browser with it; then the bridge, then the server.
  driver_.reset();
  // A host that outlived its browser (already a failure of the test) must
  // not outlive the test as well.
  for (const std::string& host : remainingHosts(std::chrono::seconds(0))) {
    ::kill(static_cast<pid_t>(std::stol(host)), SIGKILL);
  }
  bridge_.reset();
  server_.reset();
}

// Must come before the methods that start programs, since they look at user_ when they spawn.
// Changing owners needs the privilege to do so, and the user's number serves as the group's number
// too.
void BrowserRun::runAs(uid_t uid) {
  user_ = uid;
  std::error_code error;
  fs::permissions(root_,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec,
                  error);
  const fs::path profile = firefoxProfile_.empty() ? root_ / "firefox-profile" : firefoxProfile_;
  for (const auto& folder : {home_, bundle_, profile}) {
    // The root folder keeps its owner and lets others only read and enter it, so what the run user
    // writes to must exist beforehand; browser.log is created below for the same reason.
    fs::create_directories(folder, error);
  }
  (void)writeText(root_ / "browser.log", "");
  for (const auto& top : {home_, bundle_, profile}) {
    ::lchown(top.c_str(), uid, uid);
    // The iterator does not yield the top folder itself, hence the separate call before it. Links
    // are neither followed nor have their targets' owner changed.
    for (const auto& entry : fs::recursive_directory_iterator(top, error)) {
      ::lchown(entry.path().c_str(), uid, uid);
    }
  }
  ::lchown((root_ / "browser.log").c_str(), uid, uid);
}

// For user 1000, "prog --a" becomes "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups --
// prog --a". The "--" keeps setpriv from reading the program's arguments as its own. Without a run
// user the options come back unchanged.
SpawnOptions BrowserRun::asRunUser(SpawnOptions options) const {
  if (!user_) return options;
  const std::string id = std::to_string(*user_);
  // The old program path is copied into the arguments before the next statement overwrites it.
  options.args.insert(options.args.begin(),
                      {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", options.program});
  options.program = "/usr/bin/setpriv";
  return options;
}

std::string BrowserRun::startBridge(const std::vector<std::string>& extraArguments) {
  SpawnOptions options;
  options.program = binaryPath("kuv-bridge-sim").string();
  options.args = {"--home", home_.string(), "--bundle", bundle_.string()};
  options.args.insert(options.args.end(), extraArguments.begin(), extraArguments.end());
  bridge_ = Subprocess::spawn(asRunUser(options));
  // Blocks until the bridge says it is ready, so hosts started later find it running; no line
  // within the time counts as a failure as well.
  if (bridge_->readStdoutLine(std::chrono::seconds(30)) != "ready") {
    return "kuv-bridge-sim did not start: " + bridge_->stderrText();
  }
  return "";
}

// All programs go into one folder, by which remainingHosts later recognizes the processes that
// belong to this run.
std::string BrowserRun::installHosts(const std::map<std::string, std::string>& environment) {
  std::error_code error;
  fs::create_directories(hostFolder_, error);
  fs::create_directories(bundle_, error);
  for (const char* program : {"kuv-native-host", "kuv-native-host-bridge", "kuv-open",
                              "kuv-extension-host", "kuv-extension-host-net", "kuv-register"}) {
    fs::copy_file(binaryPath(program), hostFolder_ / program, fs::copy_options::overwrite_existing,
                  error);
    if (error) return std::string("cannot copy ") + program + ": " + error.message();
  }
  // No profile folder is made here: kuv-register finds a browser that was
  // never started by its program, as on a user's machine.
  SpawnOptions options;
  options.program = (hostFolder_ / "kuv-register").string();
  options.args = {"--browser", browserName(browser_), "--app", bundle_.string()};
  if (browser_ == Browser::chromium) {
    options.args.insert(options.args.end(), {"--origin", std::string("chrome-extension://") +
                                                             kChromiumExtensionId + "/"});
  } else {
    options.args.insert(options.args.end(), {"--firefox-id", kFirefoxExtensionId});
  }
  options.env = environment;
  // Set after the caller's environment, so a HOME in there cannot lead the registration out of the
  // test's home.
  options.env["HOME"] = home_.string();
  // Either variable, inherited from the test's own environment, could point away from the folders
  // under HOME where manifestFolder looks.
  options.unsetEnv = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  options.closeStdinAtStart = true;
  auto registering = Subprocess::spawn(asRunUser(options));
  // The output is read to its end before the wait, so the program cannot block on a full pipe; it
  // also goes into the error texts.
  const std::string out = registering->readAllStdout(std::chrono::seconds(60));
  const auto status = registering->wait(std::chrono::seconds(30));
  // A program that has not ended in time has no status, which differs from 0 too and is reported
  // as -1.
  if (status != 0) {
    return "kuv-register failed (" + std::to_string(status.value_or(-1)) + "): " + out +
           registering->stderrText();
  }
  // An exit status of 0 is not enough: both manifests must be where this browser looks for them.
  for (const char* name : {kNativeHostName, kExtensionHostName}) {
    if (!fs::exists(manifestFolder(browser_, home_) / (std::string(name) + ".json"))) {
      return std::string("kuv-register wrote no manifest for ") + name + ": " + out;
    }
  }
  return "";
}

std::string BrowserRun::addHostManifest(const std::string& name, const fs::path& program) const {
  json manifest{{"name", name},
                {"description", "reference host"},
                {"path", program.string()},
                {"type", "stdio"}};
  // Chromium admits callers by origin, with the closing slash, and Firefox by extension ID; the
  // braces make each value a list of one.
  if (browser_ == Browser::chromium) {
    manifest["allowed_origins"] = {std::string("chrome-extension://") + kChromiumExtensionId + "/"};
  } else {
    manifest["allowed_extensions"] = {kFirefoxExtensionId};
  }
  return writeText(manifestFolder(browser_, home_) / (name + ".json"), manifest.dump(2));
}

// May be called while the browser runs, since the handler reads the map under the same lock; bytes
// under an existing name are replaced.
void BrowserRun::serveFile(const std::string& name, std::string bytes) {
  std::lock_guard guard(server_->lock);
  server_->files[name] = std::move(bytes);
}

// The name goes into the path unescaped, so it should hold only characters that need no escaping
// in a URL.
std::string BrowserRun::fileUrl(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(server_->port) + "/files/" + name;
}

// Returns once the browser runs, not when the steps are done. The configuration is written before
// the driver starts, so the extension finds its whole list of steps when it loads.
std::string BrowserRun::launch(const std::vector<Step>& steps) {
  if (server_->port <= 0) return "the report server could not listen";
  const fs::path extension = root_ / "extension";
  std::error_code error;
  fs::create_directories(extension, error);
  const fs::path source = kBrowserTests / "extension";
  fs::copy_file(source / "background.js", extension / "background.js",
                fs::copy_options::overwrite_existing, error);
  if (error) return "cannot copy the extension: " + error.message();
  fs::copy_file(source / (std::string("manifest.") + browserName(browser_) + ".json"),
                extension / "manifest.json", fs::copy_options::overwrite_existing, error);
  if (error) return "cannot copy the extension's manifest: " + error.message();
  json config{{"report", "http://127.0.0.1:" + std::to_string(server_->port) + "/"},
              {"steps", json::array()}};
  for (const Step& step : steps) {
    json entry{{"name", step.name},
               {"host", step.host},
               {"via", step.viaPort ? "port" : "send"},
               {"message", step.message}};
    // A burst is passed on only together with a positive repeat; for a single message both keys
    // are left out.
    if (step.repeat > 0) {
      entry["repeat"] = step.repeat;
      entry["burst"] = step.burst;
    }
    if (!step.hosts.empty()) entry["hosts"] = step.hosts;
    config["steps"].push_back(std::move(entry));
  }
  if (auto failed = writeText(extension / "config.json", config.dump()); !failed.empty()) {
    return failed;
  }

  SpawnOptions options;
  options.program = kPython;
  options.args = {
      (kBrowserTests / "browser_driver.py").string(),
      "--browser",
      browserName(browser_),
      "--extension",
      extension.string(),
      "--home",
      home_.string(),
      "--profile",
      firefoxProfile_.empty() ? (root_ / "firefox-profile").string() : firefoxProfile_.string(),
      "--log",
      (root_ / "browser.log").string()};
  driver_ = Subprocess::spawn(asRunUser(options));
  const auto line = driver_->readStdoutLine(std::chrono::seconds(120));
  if (!line || !line->starts_with("running ")) {
    return std::string("the browser did not start: ") + driver_->stderrText() + browserLogTail();
  }
  return "";
}

// The wait gives up the lock while it sleeps, so handlers can store reports, and returns at once
// if the end was reported before the call. A failure wins over "done" when both have arrived.
std::string BrowserRun::waitUntilDone(std::chrono::seconds timeout) {
  std::unique_lock guard(server_->lock);
  server_->changed.wait_for(guard, timeout, [this] { return server_->done || server_->failed; });
  if (server_->failed) return "the extension failed: " + *server_->failed;
  if (!server_->done) {
    return "the extension did not finish within " + std::to_string(timeout.count()) + " s (" +
           std::to_string(server_->steps.size()) + " steps reported)";
  }
  return "";
}

std::string BrowserRun::close() {
  if (!driver_) return "no browser";
  if (!driver_->writeStdin("close\n")) return "the driver is gone: " + driver_->stderrText();
  const auto line = driver_->readStdoutLine(std::chrono::seconds(120));
  const auto status = driver_->wait(std::chrono::seconds(30));
  // The driver's answer and its own exit status must both be right; a missing answer or a driver
  // that does not end in time fails here too.
  if (line != "closed 0" || status != 0) {
    return "the browser did not close cleanly (" + line.value_or("no answer") +
           "): " + driver_->stderrText() + browserLogTail();
  }
  return "";
}

// Returns a copy made under the lock, so the caller can read it while further reports arrive.
std::map<std::string, json> BrowserRun::steps() const {
  std::lock_guard guard(server_->lock);
  return server_->steps;
}

// Scans the running processes every 100 ms until none of this run's hosts is left or the grace is
// over. The scan comes before the deadline check, so a grace of 0 still gives one full scan.
std::vector<std::string> BrowserRun::remainingHosts(std::chrono::seconds grace) const {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::error_code error;
  // The exe links in /proc hold resolved paths, so a root folder reached through a symbolic link
  // would otherwise match no process.
  const fs::path folder = fs::canonical(hostFolder_, error);
  while (true) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;
      const fs::path program = fs::read_symlink(entry.path() / "exe", gone);
      // A process may end between the listing and this read, or its link may be unreadable; both
      // are passed over.
      if (gone || program.parent_path() != folder) continue;
      const std::string name = program.filename().string();
      // The prefixes also cover kuv-native-host-bridge and kuv-extension-host-net, but not
      // kuv-open or kuv-register from the same folder.
      if (name.starts_with("kuv-native-host") || name.starts_with("kuv-extension-host")) {
        found.push_back(pid + " " + program.string());
      }
    }
    if (found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string BrowserRun::browserLogTail() const {
  const std::string log = readText(root_ / "browser.log");
  constexpr std::size_t kTail = 4000;
  // For a log of 10000 bytes this keeps the part from byte 6000 on; a missing log leaves only the
  // heading.
  return "\n--- browser output (end) ---\n" +
         (log.size() > kTail ? log.substr(log.size() - kTail) : log);
}

}  // namespace kuv::test
