// The manual pages and the bash completion as a user gets them after
// `cmake --install` (the package installs the same files): man renders every
// page without a warning, each page names the options its program's help
// names, and bash-completion finds and runs the completion from the installed
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"
#include "support/subprocess.hpp"
#include "support/this_build.hpp"

namespace kuv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The programs whose pages and help texts are kept here; kuv-register's page
// and help are checked beside it.
const std::vector<std::string> kPrograms{"kuv-torrent", "kuv-native-host", "kuv-extension-host",
                                         "kuv-bridge-sim", "kuv-open"};

class InstalledDocs : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    prefix_ = root() / "prefix";
    SpawnOptions install;
    install.program = KUV_CMAKE_COMMAND;
    install.args = {"--install", buildPath().string(), "--prefix", prefix_.string()};
    const Completed run = runToExit(install, 120s);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }
  const fs::path& prefix() const { return prefix_; }

 private:
  fs::path prefix_;
};

std::set<std::string> optionsIn(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// A developer tool that is not installed keeps its page in the build tree only.
bool installed(const std::string& program) {
  return program != "kuv-bridge-sim";
}

TEST_F(InstalledDocs, EveryPageRendersWithoutWarnings) {
  for (const std::string& program : kPrograms) {
    const fs::path installedPage = prefix() / "share/man/man1" / (program + ".1.gz");
    const fs::path page =
        installed(program) ? installedPage : buildPath("man") / (program + ".1.gz");
    EXPECT_EQ(fs::exists(installedPage), installed(program)) << installedPage;
    ASSERT_TRUE(fs::is_regular_file(page)) << page;
    // Compressed without a name or a time: two builds give the same bytes.
    const std::string bytes = readFile(page);
    ASSERT_GE(bytes.size(), 10U);
    EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << program << ": time stamp";
    EXPECT_EQ(static_cast<unsigned char>(bytes[3]) & 0x08U, 0U) << program << ": file name";

    SpawnOptions man;
    man.program = "/usr/bin/man";
    man.args = {"--warnings", "-l", page.string()};
    man.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}};
    const Completed run = runToExit(man, 60s);
    EXPECT_EQ(run.status, 0) << program;
    EXPECT_EQ(run.err, "") << program;
    EXPECT_NE(run.out.find("NAME"), std::string::npos) << program;
    EXPECT_NE(run.out.find(program + " - "), std::string::npos) << program;
  }
}

// What --help lists and what the page documents are the same options.
TEST_F(InstalledDocs, PagesAndHelpNameTheSameOptions) {
  const std::regex inHelp(R"((?:^|[\s,|\[])(--?[a-z][a-z-]*))");
  const std::regex inPage(R"(\*(--?[a-z][a-z-]*)\*)");
  for (const std::string& program : kPrograms) {
    SpawnOptions help;
    help.program = binaryPath(program).string();
    help.args = {"--help"};
    const Completed run = runToExit(help, 30s);
    ASSERT_EQ(run.status, 0) << program;
    // kuv-torrent lists its flags on stderr and leaves out -h and -version,
    // which its usage text has never shown.
    std::set<std::string> helped = optionsIn(run.out + run.err, inHelp);
    if (program == "kuv-torrent") helped.insert({"-h", "-help", "-version"});
    const std::string source =
        readFile(fs::path(KUV_SOURCE_DIR) / "docs/man" / (program + ".1.scd"));
    std::set<std::string> paged = optionsIn(source, inPage);
    // The page may name the end of the flags.
    paged.erase("--");
    EXPECT_EQ(paged, helped) << program;
  }
}

// A page the package carries points only at pages it carries too (or at
// itself), so that every "see also" opens on a user's machine.
TEST_F(InstalledDocs, InstalledPagesReferOnlyToInstalledPages) {
  const std::regex reference(R"(\*([a-z][a-z0-9.-]*)\*\(([1-9])\))");
  std::size_t pages = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(KUV_SOURCE_DIR) / "docs/man")) {
    const std::string name = entry.path().filename().string();
    const std::string page = name.substr(0, name.size() - std::string(".scd").size());
    const std::string section = page.substr(page.rfind('.') + 1);
    if (!fs::exists(prefix() / "share/man" / ("man" + section) / (page + ".gz"))) {
      continue;
    }
    ++pages;
    const std::string source = readFile(entry.path());
    for (auto it = std::sregex_iterator(source.begin(), source.end(), reference);
         it != std::sregex_iterator(); ++it) {
      const std::string target = (*it)[1].str() + "." + (*it)[2].str();
      EXPECT_TRUE(fs::exists(prefix() / "share/man" / ("man" + (*it)[2].str()) / (target + ".gz")))
          << page << " refers to " << (*it)[0].str() << ", which is not installed";
    }
  }
  EXPECT_GE(pages, 5U);
}

TEST_F(InstalledDocs, BashCompletionFoundAndCompletingFlagsAndFiles) {
  const fs::path script = prefix() / "share/bash-completion/completions/kuv-torrent";
  ASSERT_TRUE(fs::is_regular_file(script)) << script;
  const fs::path work = root() / "work";
  writeFile(work / "film.torrent", "");
  writeFile(work / "with space.torrent", "");
  writeFile(work / "notes.txt", "");
  fs::create_directories(work / "sub");

  // bash-completion loads a command's completion from the installed folder
  // the first time that command is completed; XDG_DATA_DIRS points it at the
  // prefix as it does at /usr/share for the package.
  const std::string shell = R"(
    source /usr/share/bash-completion/bash_completion || exit 3
    complete -p kuv-torrent >/dev/null 2>&1 && exit 4   # not loaded before it is used
    __load_completion kuv-torrent || exit 5
    complete -p kuv-torrent
    words() {
      COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      COMPREPLY=()
      $(complete -p kuv-torrent | sed 's/.*-F \([^ ]*\) .*/\1/') kuv-torrent "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
      printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' '|'; echo
    }
    words kuv-torrent -s
    words kuv-torrent --d
    words kuv-torrent -source ''
    words kuv-torrent --dir ''
    words kuv-torrent -download-limit ''
    words kuv-torrent -source film.torrent -
  )";
  SpawnOptions bash;
  bash.program = "/bin/bash";
  bash.args = {"--norc", "--noprofile", "-c", shell};
  bash.cwd = work.string();
  bash.env = {{"XDG_DATA_DIRS", (prefix() / "share").string()},
              {"BASH_COMPLETION_USER_DIR", (root() / "none").string()}};
  const Completed run = runToExit(bash, 60s);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out,
            "complete -F _kuv_torrent kuv-torrent\n"
            "-seed-only|-source|\n"
            "--dir|--download-limit|\n"
            "film.torrent|sub|with space.torrent|\n"
            "sub|\n"
            "|\n"
            "-capabilities|-dir|-download-limit|-help|-no-upload|-seed-only|-source|-upload-limit|"
            "-version|\n")
      << run.err;
}

}  // namespace
}  // namespace kuv::test
