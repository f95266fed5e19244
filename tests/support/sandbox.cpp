/*
 * Gives each test a fresh directory tree and deletes it afterwards, with helpers to write and read
 * files. SetUp has to run before root_ and home_ mean anything, and an empty root_ tells TearDown
 * that no directory was made.
 */
#include "support/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kuv::test {

void Sandbox::SetUp() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kuv-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    FAIL() << "mkdtemp failed";
  }
  root_ = std::filesystem::path(buffer.data());
  home_ = root_ / "home";
  std::filesystem::create_directories(home_);
}

void Sandbox::TearDown() {
  if (!root_.empty()) {
    std::error_code ec;
    // Tests may leave read-only directories behind on purpose; open them up first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Links are left alone: permissions() follows them and would change a target outside the
      // sandbox.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
      }
    }
    std::filesystem::remove_all(root_, ec);
  }
}

void Sandbox::writeFile(const std::filesystem::path& path, std::string_view content,
                        mode_t mode) const {
  std::filesystem::create_directories(path.parent_path());
  // The umask cuts this mode, and an existing file ignores it, hence the fchmod after writing.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + path.string());
  }
  size_t done = 0;
  // One write may take just part of the bytes, so the loop goes on from `done`.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("short write to " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string Sandbox::readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace kuv::test
