#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_descriptor.hpp"
#include "platform/self_confinement.hpp"

// The kernel's interface grows with each ABI; Debian 12's headers describe the
// second one only, so the later rights and fields are spelt out here as the
// kernel defines them.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace kuv::platform {
namespace {

// landlock_ruleset_attr as of ABI 6; older kernels are given only the part
// they know (a longer one with anything set in it is refused).
struct RulesetAttributes {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};

constexpr std::uint64_t kWritesAbi1 =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;
// What a rule on a single file (not a folder) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE |
                                      LANDLOCK_ACCESS_FS_IOCTL_DEV;

long createRuleset(const RulesetAttributes* attributes, std::size_t size, std::uint32_t flags) {
  return ::syscall(SYS_landlock_create_ruleset, attributes, size, flags);
}

// Reading stays free everywhere (libraries, settings, the files a torrent is
// seeded from), so only the rights that change something are handled.
// Network rights (ABI 4) are not: the programs' work is the network.
std::uint64_t handledRights(int abi) {
  std::uint64_t rights = kWritesAbi1 | LANDLOCK_ACCESS_FS_EXECUTE;
  // Without REFER handled, every move across folders is refused; handled, it
  // is granted where writing is.
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  // A terminal opened anew could be made to type commands into the user's
  // shell (TIOCSTI); no device is controlled from below the writable folders.
  if (abi >= 5) rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  return rights;
}

std::uint64_t scopes(int abi, bool reachesAbstractSockets) {
  if (abi < 6) return 0;
  return LANDLOCK_SCOPE_SIGNAL | (reachesAbstractSockets ? 0 : LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET);
}

std::string restrictedText(std::uint64_t handled, std::uint64_t scoped) {
  std::string text = "writes, execution";
  if ((handled & LANDLOCK_ACCESS_FS_REFER) != 0) text += ", moves between folders";
  if ((handled & LANDLOCK_ACCESS_FS_TRUNCATE) != 0) text += ", truncation";
  if ((handled & LANDLOCK_ACCESS_FS_IOCTL_DEV) != 0) text += ", device controls";
  if ((scoped & LANDLOCK_SCOPE_SIGNAL) != 0) text += ", signals";
  if ((scoped & LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET) != 0) text += ", abstract sockets";
  return text;
}

std::string unavailableText(int error) {
  switch (error) {
    case ENOSYS:
      return "this kernel has no Landlock";
    case EOPNOTSUPP:
      return "Landlock is disabled on this system";
    default:
      return std::string("Landlock cannot be used: ") + std::strerror(error);
  }
}

// Whether the process has threads besides the calling one; a confinement
// reaches only the calling thread and those it starts later.
bool hasOtherThreads() {
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return false;  // without /proc there is no telling; no thread is assumed
  int count = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  return count > 1;
}

// The ELF interpreter `program` names (the dynamic loader): the kernel
// executes it as well, so it needs the same right. Nothing for a static
// program or a file that is not ELF of this machine's class.
std::optional<std::string> elfInterpreter(int program) {
  ElfW(Ehdr) header{};
  if (::pread(program, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_phentsize != sizeof(ElfW(Phdr))) {
    return std::nullopt;
  }
  constexpr int kMostHeaders = 128;
  for (int i = 0; i < std::min<int>(header.e_phnum, kMostHeaders); ++i) {
    ElfW(Phdr) segment{};
    const auto at = static_cast<off_t>(header.e_phoff + i * sizeof segment);
    if (::pread(program, &segment, sizeof segment, at) != static_cast<ssize_t>(sizeof segment)) {
      return std::nullopt;
    }
    if (segment.p_type != PT_INTERP) continue;
    std::array<char, PATH_MAX> path{};
    if (segment.p_filesz == 0 || segment.p_filesz > path.size()) return std::nullopt;
    const ssize_t n =
        ::pread(program, path.data(), segment.p_filesz, static_cast<off_t>(segment.p_offset));
    if (n != static_cast<ssize_t>(segment.p_filesz)) return std::nullopt;
    return std::string(path.data(), ::strnlen(path.data(), static_cast<std::size_t>(n)));
  }
  return std::nullopt;
}

// Allows `rights` below (or on) the file `fd` refers to; a plain file takes
// only the rights that apply to one file.
bool addRule(int ruleset, int fd, std::uint64_t rights) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) rights &= kFileRights;
  if (rights == 0) return true;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

bool allowPath(int ruleset, const std::filesystem::path& path, std::uint64_t rights,
               int openFlags) {
  const FileDescriptor fd(::open(path.c_str(), openFlags | O_CLOEXEC));
  return fd.get() >= 0 && addRule(ruleset, fd.get(), rights);
}

Confinement unconfined(std::string because) {
  Confinement result;
  result.unconfinedBecause = std::move(because);
  return result;
}

}  // namespace

Confinement confineThisProcess(const ConfinementRules& rules) {
  const long offered = createRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (offered < 0) return unconfined(unavailableText(errno));
  const int abi = std::min(static_cast<int>(offered), rules.highestAbi);
  if (abi < 1) return unconfined("no Landlock ABI is to be used");
  if (abi < 2 && rules.movesBetweenFolders) {
    return unconfined("this kernel's Landlock (ABI 1) refuses every move between folders");
  }
  if (hasOtherThreads()) {
    return unconfined("other threads were running already and would have stayed unconfined");
  }

  RulesetAttributes attributes;
  attributes.handledAccessFs = handledRights(abi);
  attributes.scoped = scopes(abi, rules.reachesAbstractSockets);
  const std::size_t size = abi >= 6   ? sizeof attributes
                           : abi >= 4 ? offsetof(RulesetAttributes, scoped)
                                      : offsetof(RulesetAttributes, handledAccessNet);
  const FileDescriptor ruleset(static_cast<int>(createRuleset(&attributes, size, 0)));
  if (ruleset.get() < 0) return unconfined(unavailableText(errno));

  Confinement result;
  const std::uint64_t writes = attributes.handledAccessFs & ~LANDLOCK_ACCESS_FS_EXECUTE;
  for (const auto& folder : rules.writableFolders) {
    if (!allowPath(ruleset.get(), folder, writes, O_PATH)) result.unreachable.push_back(folder);
  }
  for (const auto& program : rules.startablePrograms) {
    const FileDescriptor fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || !addRule(ruleset.get(), fd.get(), LANDLOCK_ACCESS_FS_EXECUTE)) {
      result.unreachable.push_back(program);
      continue;
    }
    if (const auto interpreter = elfInterpreter(fd.get());
        interpreter &&
        !allowPath(ruleset.get(), *interpreter, LANDLOCK_ACCESS_FS_EXECUTE, O_RDONLY)) {
      result.unreachable.emplace_back(*interpreter);
    }
  }
  // Output thrown away is no write anywhere; libraries and the programs'
  // own fallbacks open it.
  (void)allowPath(
      ruleset.get(), "/dev/null",
      attributes.handledAccessFs & (LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE),
      O_PATH);

  // Without it an unprivileged process may not restrict itself, and nothing
  // it executes may gain privileges the confinement does not foresee.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return unconfined(std::string("no_new_privs cannot be set: ") + std::strerror(errno));
  }
  if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) {
    return unconfined(unavailableText(errno));
  }
  result.abi = abi;
  result.restricted = restrictedText(attributes.handledAccessFs, attributes.scoped);
  return result;
}

}  // namespace kuv::platform
