// kuv-extension-host confines itself at start to the Downloads folder and its
// staging folder. The Downloads folder is read again for every message, so a
// new name for it, given while the host runs, aims the running host at a
// folder outside its confinement: what it then tries to write there stands
// for what a broken parser would try.
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "safari-extension/tests/extension_harness.hpp"
#include "safari-extension/tests/zip_messages.hpp"
#include "support/this_build.hpp"

namespace kuv::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool kernelHasLandlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

constexpr const char* kImage = "\x89PNG\r\n\x1a\n image bytes";

// A loopback image server for the messages that download.
class ImageServer {
 public:
  ImageServer() {
    server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kImage, "image/png");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~ImageServer() {
    server_.stop();
    thread_.join();
  }
  ImageServer(const ImageServer&) = delete;
  ImageServer& operator=(const ImageServer&) = delete;

  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class ConfinedHost : public ZipSandbox {
 protected:
  // Names `folder` (below HOME) the Downloads folder from the next message on.
  void nameDownloads(const std::string& belowHome) const {
    writeFile(configHome() / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/" + belowHome + "\"\n");
  }

  json saveArchive(Subprocess& host, const std::string& id, const std::string& filename) {
    const std::string bytes = "PK\x03\x04 archive " + id;
    EXPECT_EQ(exchange(host, beginMessage(id)), json({{"ok", true}}));
    EXPECT_EQ(exchange(host, chunkMessage(id, 0, bytes)),
              json({{"ok", true}, {"written", bytes.size()}}));
    json finish = finishMessage(id, static_cast<std::int64_t>(bytes.size()));
    finish["filename"] = filename;
    return exchange(host, finish);
  }

  json saveImage(Subprocess& host, const std::string& filename) {
    return exchange(host, {{"action", "kuv-safari-download-image"},
                           {"url", server_.url("/" + filename)},
                           {"filename", filename}});
  }

  ImageServer server_;
};

// Archives (answered by kuv-extension-host itself) and images (by
// kuv-extension-host-net, which it hands the connection over to) are saved in
// Downloads as before; once Downloads names ~/.ssh or a folder still to be
// made, neither program can write there, and each says so as it says it for a
// folder the user cannot write. Named back, saving works again.
TEST_F(ConfinedHost, ADownloadsFolderRenamedWhileRunningGetsNothing) {
  if (!kernelHasLandlock()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path ssh = home() / ".ssh";
  fs::create_directories(ssh);
  auto host = startHost();

  EXPECT_EQ(saveArchive(*host, "before", "before.zip")["ok"], true);

  nameDownloads(".ssh");
  const json archive = saveArchive(*host, "aimed", "authorized_keys");
  EXPECT_EQ(archive["ok"], false) << archive.dump();
  EXPECT_NE(archive.value("error", "").find("Permission denied"), std::string::npos)
      << archive.dump();
  // The first image hands the connection over: the confinement goes along.
  const json image = saveImage(*host, "authorized_keys");
  EXPECT_EQ(image["ok"], false) << image.dump();
  EXPECT_NE(image.value("error", "").find("Permission denied"), std::string::npos) << image.dump();

  nameDownloads("Made Later");
  const json made = saveImage(*host, "photo.png");
  EXPECT_EQ(made, failure("Could not create the folder \"" + (home() / "Made Later").string() +
                          "\": Permission denied."));

  nameDownloads("Saved Files");
  EXPECT_EQ(saveImage(*host, "after.png")["ok"], true);
  EXPECT_EQ(saveArchive(*host, "after", "after.zip")["ok"], true);
  expectCleanEnd(*host);

  EXPECT_TRUE(filesUnder(ssh).empty());
  EXPECT_FALSE(fs::exists(home() / "Made Later"));
  EXPECT_EQ(filesUnder(downloads()),
            (std::vector<std::string>{"after.png", "after.zip", "before.zip"}));
  EXPECT_EQ(readFile(downloads() / "after.png"), kImage);
}

// Where the kernel has no Landlock, or has it disabled, the host works as it
// did before (a Downloads folder renamed while it runs is written too) and
// says once on stderr why it runs unconfined.
TEST_F(ConfinedHost, WithoutLandlockTheHostWorksAsBeforeAndSaysSoOnce) {
  const struct {
    const char* error;
    const char* because;
  } kernels[] = {{"ENOSYS", "this kernel has no Landlock"},
                 {"EOPNOTSUPP", "Landlock is disabled on this system"}};
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.error);
    fs::remove_all(home());
    fs::create_directories(home());
    nameDownloads("Saved Files");
    SpawnOptions options;
    options.program = buildPath("tests/kuv-test-failing-calls").string();
    options.args = {
        kernel.error, "landlock_create_ruleset,landlock_add_rule,landlock_restrict_self",
        binaryPath("kuv-extension-host").string(), (bundleDir() / "kuv-extension-host").string()};
    options.env = hostEnvironment();
    options.unsetEnv = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    auto host = Subprocess::spawn(options);

    EXPECT_EQ(saveArchive(*host, "first", "first.zip")["ok"], true);
    nameDownloads("Elsewhere");
    EXPECT_EQ(saveImage(*host, "second.png")["ok"], true);
    EXPECT_EQ(saveArchive(*host, "third", "third.zip")["ok"], true);
    expectCleanEnd(*host);

    EXPECT_EQ(filesUnder(downloads()), std::vector<std::string>{"first.zip"});
    EXPECT_EQ(filesUnder(home() / "Elsewhere"),
              (std::vector<std::string>{"second.png", "third.zip"}));
    EXPECT_EQ(host->stderrText(),
              std::string("kuv-extension-host: running unconfined: ") + kernel.because + ".\n");
  }
}

}  // namespace
}  // namespace kuv::test
