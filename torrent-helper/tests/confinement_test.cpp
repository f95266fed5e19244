// kuv-torrent confines itself, once its command line is checked, to its data
// folder and the folder of the kept DHT table. The engine opens the torrent's
// files by their path below the data folder, so a data folder swapped for a
// link while the run waits for peers aims the running engine outside: what
// it then writes stands for what a broken parser would write.
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/torrent_peers.hpp"

namespace kuv::test {
namespace {

namespace fs = std::filesystem;

bool kernelHasLandlock() {
  return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// Runs kuv-torrent as the kernel has no Landlock.
std::vector<std::string> withoutLandlock(const char* error = "ENOSYS") {
  return {buildPath("tests/kuv-test-failing-calls").string(), error,
          "landlock_create_ruleset,landlock_add_rule,landlock_restrict_self"};
}

class ConfinedTorrent : public Sandbox {
 protected:
  [[nodiscard]] std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()}, {"XDG_CACHE_HOME", (root() / "cache").string()}};
  }

  // Downloads the torrent into a data folder that is swapped, once the run
  // has its metadata and before any peer is there, for a link to `aimedAt`
  // (~/.config/autostart). The run's events and exit status.
  struct Outcome {
    std::optional<int> status;
    std::string transcript;
  };
  Outcome runSwapped(const fs::path& aimedAt, const std::vector<std::string>& launcher) {
    TorrentRecipe recipe;
    recipe.name = "evil.desktop";
    recipe.size = 256 * 1024;
    const TrackedTorrent tracked =
        makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
    const fs::path data = root() / "data";
    KuvTorrent kuv({"-source", tracked.files.torrent.string(), "-dir", data.string()},
                   environment(), launcher);
    EXPECT_TRUE(kuv.until("ready", 60s)) << kuv.transcript() << kuv.stderrText();
    fs::rename(data, root() / "data-before");
    fs::create_directory_symlink(aimedAt, data);
    Aria2Peer seeder(seederOptions(tracked.files.torrent, root() / "seed"));
    Outcome outcome;
    outcome.status = kuv.finish(120s);
    outcome.transcript = kuv.transcript() + kuv.stderrText() + seeder.log();
    return outcome;
  }
};

// Confined, the engine can write nothing through the link: the run fails as
// it fails for a folder the user cannot write, and the folder the link aims
// at stays empty. Unconfined (a kernel without Landlock), the same run writes
// there: the case is one the confinement decides.
TEST_F(ConfinedTorrent, ADataFolderSwappedForALinkWhileRunningGetsNothingOutside) {
  if (!kernelHasLandlock()) GTEST_SKIP() << "this kernel offers no Landlock";
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);

  const Outcome confined = runSwapped(autostart, {});
  EXPECT_EQ(confined.status, 1) << confined.transcript;
  EXPECT_NE(confined.transcript.find(R"("type":"error")"), std::string::npos)
      << confined.transcript;
  EXPECT_NE(confined.transcript.find("ermission denied"), std::string::npos) << confined.transcript;
  EXPECT_TRUE(fs::is_empty(autostart)) << confined.transcript;

  fs::remove(root() / "data");
  fs::remove_all(root() / "data-before");
  fs::remove_all(root() / "seed");
  const Outcome unconfined = runSwapped(autostart, withoutLandlock());
  EXPECT_EQ(unconfined.status, 0) << unconfined.transcript;
  EXPECT_TRUE(fs::exists(autostart / "evil.desktop")) << unconfined.transcript;
}

// Without Landlock (none in the kernel, or disabled) a download completes as
// before, and a person at a terminal is told once that the run is unconfined.
TEST_F(ConfinedTorrent, WithoutLandlockADownloadWorksAsBeforeAndSaysSoOnce) {
  TorrentRecipe recipe;
  recipe.size = 300 * 1024;
  const TrackedTorrent tracked = makeTrackedTorrent(root() / "seed", root() / "t.torrent", recipe);
  Aria2Peer seeder(seederOptions(tracked.files.torrent, root() / "seed"));
  const struct {
    const char* error;
    const char* because;
  } kernels[] = {{"ENOSYS", "this kernel has no Landlock"},
                 {"EOPNOTSUPP", "Landlock is disabled on this system"}};
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.error);
    const fs::path data = root() / (std::string("data-") + kernel.error);
    KuvTorrentOnTerminal kuv({"-source", tracked.files.torrent.string(), "-dir", data.string()},
                             100, KuvTorrentOnTerminal::Stdout::Pipe,
                             withoutLandlock(kernel.error));
    EXPECT_EQ(kuv.finish(120s), 0) << kuv.stdoutText() << kuv.terminalText();
    EXPECT_EQ(sha256OfFile(data / "content.bin"), sha256OfFile(tracked.files.content));
    const std::string said = std::string("Running unconfined: ") + kernel.because + ".";
    const std::string terminal = kuv.terminalText();
    const auto first = terminal.find(said);
    EXPECT_NE(first, std::string::npos) << terminal;
    EXPECT_EQ(terminal.find(said, first + 1), std::string::npos) << terminal;
  }
}

}  // namespace
}  // namespace kuv::test
