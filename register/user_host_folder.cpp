#include "register/user_host_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/user_folders.hpp"
#include "register/settings.hpp"

namespace kuv::registration {

namespace fs = std::filesystem;

namespace {

constexpr std::array kHostPrograms{kNativeHostProgram, kExtensionHostProgram};

fs::file_type typeOf(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// Makes `link` a symbolic link to `target`, replacing a link already there in
// one step so that a browser starting the host meanwhile finds one or the other.
std::string placeLink(const fs::path& link, const fs::path& target) {
  const auto temporary =
      link.parent_path() / ("." + link.filename().string() + "." + std::to_string(::getpid()));
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    return platform::describeError("Cannot create " + temporary.string(), errno);
  }
  if (::rename(temporary.c_str(), link.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return platform::describeError("Cannot create " + link.string(), error);
  }
  return {};
}

}  // namespace

fs::path userHostFolder(const UserFolders& user) {
  return user.dataHome / "kuv-helpers";
}

FolderReport prepareUserHostFolder(const fs::path& folder, const fs::path& hostDirectory,
                                   const std::optional<fs::path>& appPath) {
  FolderReport report;
  if (auto made = makeFolders(folder, kUserFolderMode, &report.made); made.folder.get() < 0) {
    report.error = std::move(made.problem);
    return report;
  }
  const auto fail = [&report](std::string text) {
    if (report.error.empty()) {
      report.error = std::move(text);
    }
  };
  for (const auto program : kHostPrograms) {
    const auto target = hostDirectory / program;
    if (!isExecutableFile(target)) {
      continue;
    }
    const auto link = folder / program;
    const auto type = typeOf(link);
    if (type != fs::file_type::not_found && type != fs::file_type::symlink) {
      fail(link.string() + " is not a link kuv-register made; left alone");
      continue;
    }
    if (auto error = placeLink(link, target); !error.empty()) {
      fail(std::move(error));
    }
  }
  // A capability of the user's own stays; a link of ours follows the
  // installation, and goes when the installation has none (the package ships
  // none).
  const auto capability = folder / kCapabilityFile;
  const auto capabilityType = typeOf(capability);
  if (capabilityType == fs::file_type::not_found || capabilityType == fs::file_type::symlink) {
    if (fs::is_regular_file(hostDirectory / kCapabilityFile)) {
      if (auto error = placeLink(capability, hostDirectory / kCapabilityFile); !error.empty()) {
        fail(std::move(error));
      }
    } else if (capabilityType == fs::file_type::symlink) {
      ::unlink(capability.c_str());
    }
  }
  // The administrator's application path needs no link: the hosts read it
  // from /etc/kuv-helpers themselves when the user has none. A link an
  // earlier registration made to one beside the installed hosts goes.
  if (typeOf(folder / kAppPathFile) == fs::file_type::symlink) {
    ::unlink((folder / kAppPathFile).c_str());
  }
  if (appPath) {
    const auto file = folder / kAppPathFile;
    if (auto error = platform::replaceFileAtomically(file, appPath->string() + "\n",
                                                     S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
        !error.empty()) {
      fail(std::move(error));
    } else {
      report.out +=
          std::string(kAppPathFile) + ": " + appPath->string() + " in " + file.string() + "\n";
    }
  }
  return report;
}

FolderReport removeUserHostFolder(const fs::path& folder) {
  FolderReport report;
  if (typeOf(folder) != fs::file_type::directory) {
    return report;
  }
  for (const auto name : {kNativeHostProgram, kExtensionHostProgram, kCapabilityFile}) {
    if (typeOf(folder / name) == fs::file_type::symlink) {
      ::unlink((folder / name).c_str());
    }
  }
  // The user's "app-path.txt" and the record are ours either way: only
  // kuv-register writes them here.
  for (const auto name : {kAppPathFile, kMadeFoldersFile}) {
    if (const auto type = typeOf(folder / name);
        type == fs::file_type::symlink || type == fs::file_type::regular) {
      ::unlink((folder / name).c_str());
    }
  }
  if (::rmdir(folder.c_str()) == 0) {
    report.out += "removed " + folder.string() + "\n";
  } else if (errno == ENOTEMPTY || errno == EEXIST) {
    report.out += "kept " + folder.string() + ": it holds files kuv-register did not make\n";
  } else {
    report.error = platform::describeError("Cannot remove " + folder.string(), errno);
  }
  return report;
}

}  // namespace kuv::registration
