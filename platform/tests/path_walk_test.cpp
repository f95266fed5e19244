// A path walked as the kernel resolves it: the entries met on the way, where
// it ends, and where and why it stops.

#include "platform/path_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;

class PathWalk : public kuv::test::Sandbox {};

// The locations met below the sandbox, "@" marking a link.
std::vector<std::string> metBelow(const kuv::platform::WalkedPath& walked, const fs::path& root) {
  std::vector<std::string> met;
  for (const auto& step : walked.steps) {
    const auto rest = step.location.lexically_relative(root);
    // The walk starts at "/", so it also meets the folders above the sandbox, which are dropped
    // here: for a root of /tmp/s, /tmp gives ".." and /tmp/s itself gives ".". The test for empty
    // has to come first, as an empty path has no first element to look at.
    if (!rest.empty() && rest != "." && *rest.begin() != "..") {
      met.push_back((step.isLink() ? "@" : "") + rest.string());
    }
  }
  return met;
}

TEST_F(PathWalk, MeetsEveryEntryAndLinkOnTheWayAndEndsWhereTheKernelDoes) {
  // Both a/relative and a/absolute lead to a/b, a/b/up leaves b and comes back into it, and a/loop
  // names itself.
  writeFile(root() / "a/b/file", "x");
  fs::create_directory_symlink("b", root() / "a/relative");
  fs::create_directory_symlink(root() / "a/b", root() / "a/absolute");
  fs::create_symlink("../b/file", root() / "a/b/up");
  fs::create_symlink("loop", root() / "a/loop");
  // An absolute link starts again from "/", so "a" is met a second time; ".." adds no step of its
  // own. A path that stops is given with its links resolved and the names not yet walked kept:
  // a/relative/none/file stops at a/b/none/file.
  const struct {
    std::string name;
    std::string path;  // below the sandbox
    int error;
    std::vector<std::string> met;
    std::string end;  // below the sandbox: where it ended or stopped
  } cases[] = {
      {"plain", "a/b/file", 0, {"a", "a/b", "a/b/file"}, "a/b/file"},
      {"a relative link",
       "a/relative/file",
       0,
       {"a", "@a/relative", "a/b", "a/b/file"},
       "a/b/file"},
      {"an absolute link",
       "a/absolute/file",
       0,
       {"a", "@a/absolute", "a", "a/b", "a/b/file"},
       "a/b/file"},
      {"dot-dot after a link goes up from where it leads",
       "a/relative/../b/up",
       0,
       {"a", "@a/relative", "a/b", "a/b", "@a/b/up", "a/b", "a/b/file"},
       "a/b/file"},
      {"missing", "a/relative/none/file", ENOENT, {"a", "@a/relative", "a/b"}, "a/b/none/file"},
      {"through a file", "a/b/file/more", ENOTDIR, {"a", "a/b", "a/b/file"}, "a/b/file/more"},
      {"a link to itself", "a/loop", ELOOP, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = kuv::platform::walkPath(root() / c.path);
    EXPECT_EQ(walked.error, c.error);
    EXPECT_EQ(walked.steps.front().location, "/");
    // For a loop the steps met before giving up are not compared, so its last two columns stay
    // empty.
    if (c.error == ELOOP) {
      EXPECT_LT(walked.entry.get(), 0);
      continue;
    }
    EXPECT_EQ(metBelow(walked, root()), c.met);
    if (c.error == 0) {
      ASSERT_GE(walked.entry.get(), 0);
      // The inode shows that the descriptor held is the very file the expected path names, not
      // merely that the locations read alike.
      struct stat held {};
      struct stat named {};
      ASSERT_EQ(::fstat(walked.entry.get(), &held), 0);
      ASSERT_EQ(::stat((root() / c.end).c_str(), &named), 0);
      EXPECT_EQ(held.st_ino, named.st_ino);
      EXPECT_EQ(walked.steps.back().location, root() / c.end);
    } else {
      EXPECT_LT(walked.entry.get(), 0);
      EXPECT_EQ(walked.stoppedAt, root() / c.end);
    }
  }
}

}  // namespace
