/*
 * Turns the command line into Settings, or into a request for help, a request for the version, or
 * a usage error. One loop takes the arguments in order, checks each value by itself and stops at
 * the first bad one. Rules that join several options are tested after the loop, because options
 * may come in any order and the action or scope may be given last. Host names get their defaults
 * before the loop, to be overwritten; the lists of allowed extensions get theirs at the end, and
 * only if still empty.
 */
#include "register/register_options.hpp"

#include <filesystem>
#include <system_error>

#include "platform/closest_name.hpp"
#include "register/app_bundle.hpp"
#include "register/host_manifest.hpp"
#include "register/manifest_folders.hpp"

namespace kuv::registration {

namespace {

// Every option, for the one a mistyped option was meant to be.
const std::vector<std::string> kOptions{
    "--browser", "--app",        "--flatpak",          "--grant",
    "--origin",  "--firefox-id", "--native-host-name", "--extension-host-name",
    "--list",    "--check",      "--uninstall",        "--system",
    "--help",    "--version",    "--manifest-folder",  "--kind"};

// " did you mean X?" when `typed` is a slip of one of `known`.
std::string didYouMean(std::string_view typed, const std::vector<std::string>& known) {
  // The text starts with its own ": ", so it can be appended straight to a message, and is empty
  // when nothing is close.
  const auto meant = platform::closestName(typed, known);
  return meant ? ": did you mean " + *meant + "?" : "";
}

// The known browser `typed` most likely means: one whose name it begins or
// that it begins with ("ungoogled", "thorium-browser"), else a slip of one.
std::string closestBrowser(const std::string& typed) {
  std::vector<std::string> ids;
  for (const auto& known : knownBrowsers()) {
    ids.emplace_back(known.id);
  }
  for (const auto& id : ids) {
    // The first match in the table's order wins. One or two typed letters skip this test and are
    // judged as a slip only.
    if (typed.size() >= 3 && (id.starts_with(typed) || typed.starts_with(id))) {
      return ": did you mean " + id + "?";
    }
  }
  return didYouMean(typed, ids);
}

std::string browserList() {
  std::string list;
  for (const auto& browser : knownBrowsers()) {
    list += (list.empty() ? "" : ", ") + std::string(browser.id);
  }
  return list;
}

// The browser names, wrapped to fit the usage text's column.
std::string wrappedBrowserList() {
  std::string text;
  std::size_t column = 0;
  for (const auto& browser : knownBrowsers()) {
    const auto word = std::string(browser.id) + ",";
    // The 1 is the space before the word: at column 50 a word of 5 with its comma makes 56 and
    // stays, one of 6 makes 57 and moves to the next line.
    if (column > 0 && column + 1 + word.size() > 56) {
      text += "\n                       ";
      // The indentation just added is not counted, so each continued line has the full width
      // again.
      column = 0;
    } else if (column > 0) {
      text += " ";
      ++column;
    }
    text += word;
    column += word.size();
  }
  // Drops the comma after the last name, which relies on the table holding at least one browser.
  text.pop_back();
  return text;
}

// Keeps the order in which values were first given; a repeated value is dropped without an error.
template <typename T>
void addOnce(std::vector<T>& values, const T& value) {
  for (const auto& existing : values) {
    if (existing == value) {
      return;
    }
  }
  values.push_back(value);
}

}  // namespace

// The browser names and the defaults are taken from the same table and constants that parsing
// uses, so the help follows when they change. The options themselves are written out by hand and
// need an edit here when one is added.
std::string usageText() {
  return "usage: kuv-register [--browser NAME]... [--app PATH] [--flatpak [--grant]]\n"
         "                    [--origin ORIGIN]... [--firefox-id ID]...\n"
         "                    [--native-host-name NAME] [--extension-host-name NAME]\n"
         "       kuv-register --list | --check | --uninstall [--browser NAME]...\n"
         "                    [HOST-NAME]...\n"
         "       kuv-register [--list | --check | --uninstall] --manifest-folder DIR\n"
         "                    --kind chromium|firefox (and the options above)\n"
         "       kuv-register --system ... (any of the above, for every user)\n"
         "       kuv-register --help | --version\n"
         "\n"
         "Registers kuv-native-host and kuv-extension-host with every browser installed\n"
         "for you, started or not; removes what it registered; lists what is registered\n"
         "where; or checks that each registered host answers as its browser starts it.\n"
         "Your manifests point at links in ${XDG_DATA_HOME:-~/.local/share}/kuv-helpers,\n"
         "which also holds your app-path.txt: no root is needed.\n"
         "\n"
         "  --browser NAME       one of " +
         wrappedBrowserList() +
         "\n"
         "                       (repeatable; default: all)\n"
         "  --manifest-folder DIR, --kind chromium|firefox\n"
         "                       any other browser: the folder it reads manifests from\n"
         "                       and their kind; remembered for --list, --check and\n"
         "                       --uninstall\n"
         "  --app PATH           the desktop application's bundle, for your app-path.txt\n"
         "  --flatpak            also register Flatpak browsers, through a launcher in\n"
         "                       the app's folder, and print the permission it needs\n"
         "  --grant              with --flatpak: give that permission (flatpak override)\n"
         "  --origin ORIGIN      an extension allowed in the Chromium family,\n"
         "                       chrome-extension://<32 letters a-p>/ (repeatable)\n"
         "  --firefox-id ID      an add-on allowed in Firefox (repeatable)\n"
         "  --native-host-name NAME, --extension-host-name NAME\n"
         "                       the manifest names of the two hosts\n"
         "  --list               each browser's manifests and whether their hosts exist\n"
         "  --check              start each registered host as its browser would and\n"
         "                       report ok or why not\n"
         "  --uninstall          remove the manifests, launchers and links it made\n"
         "  --system             the system-wide folders, with the hosts where they are\n"
         "                       installed (needs root)\n"
         "  HOST-NAME            look only at these manifest names\n"
         "\n"
         "Defaults: --origin " +
         std::string(kDefaultChromiumOrigin) +
         "\n"
         "          --firefox-id " +
         std::string(kDefaultFirefoxId) +
         "\n"
         "          host names " +
         std::string(kDefaultNativeHostName) + ", " + std::string(kDefaultExtensionHostName) +
         "\n"
         "\n"
         "Exit status: 0 done (--check: every host answered), 1 something could not be\n"
         "done, 2 bad command line.\n";
}

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
  Settings settings;
  settings.nativeHostName = kDefaultNativeHostName;
  settings.extensionHostName = kDefaultExtensionHostName;
  // Tells an action that was given from the one Settings starts with, so that "--list --list"
  // passes while "--list --check" is refused.
  bool actionGiven = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view option = arguments[i];
    std::optional<std::string_view> inlineValue;
    // Splits at the first "=" only: "--app=/x=y" becomes "--app" with the value "/x=y". Arguments
    // without the two dashes are left whole.
    if (const auto equals = option.find('='); option.starts_with("--") && equals != option.npos) {
      inlineValue = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    // Taking the next argument moves `i` past it, so this must run at most once for each option,
    // and only for one that needs a value. An inline value wins even when it is empty: "--app="
    // does not reach for the next argument. The next argument is taken as it stands, even if it
    // begins with dashes.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 < arguments.size()) {
        return arguments[++i];
      }
      return std::nullopt;
    };
    // An option that takes a value must be named here and also have its own branch below, where
    // the final else treats whatever is left as --app.
    const auto takesValue = option == "--browser" || option == "--origin" ||
                            option == "--firefox-id" || option == "--native-host-name" ||
                            option == "--extension-host-name" || option == "--app" ||
                            option == "--manifest-folder" || option == "--kind";
    if (!takesValue && inlineValue) {
      return UsageError{std::string(option) + " takes no value"};
    }
    // Answers at once, so mistakes later on the line go unreported; one before it has already
    // returned its error.
    if (option == "-h" || option == "--help") {
      return ShowUsage{};
    }
    if (option == "--version") {
      return ShowVersion{};
    }
    if (option == "--system") {
      settings.scope = Scope::System;
    } else if (option == "--flatpak") {
      settings.flatpak = true;
    } else if (option == "--grant") {
      settings.grant = true;
    } else if (option == "--uninstall" || option == "--list" || option == "--check") {
      const auto action = option == "--list"    ? Action::List
                          : option == "--check" ? Action::Check
                                                : Action::Unregister;
      if (actionGiven && settings.action != action) {
        return UsageError{"only one of --list, --check and --uninstall at a time"};
      }
      settings.action = action;
      actionGiven = true;
    } else if (takesValue) {
      const auto given = value();
      if (!given) {
        return UsageError{std::string(option) + " needs a value"};
      }
      const std::string text(*given);
      if (option == "--browser") {
        const Browser* browser = findBrowser(text);
        if (browser == nullptr) {
          return UsageError{"unknown browser \"" + text + "\"" + closestBrowser(text) +
                            " (known: " + browserList() +
                            "; any other by its folder: --manifest-folder DIR --kind "
                            "chromium|firefox)"};
        }
        // Browsers are held as pointers, and a repeat is recognised by the pointer being the same.
        addOnce(settings.browsers, browser);
      } else if (option == "--origin") {
        if (!isChromiumOrigin(text)) {
          return UsageError{"not an extension origin: \"" + text +
                            "\" (expected chrome-extension://<32 letters a-p>/)"};
        }
        addOnce(settings.chromiumOrigins, text);
      } else if (option == "--firefox-id") {
        if (!isFirefoxAddonId(text)) {
          return UsageError{"not a Firefox add-on ID: \"" + text +
                            "\" (expected name@domain or {GUID})"};
        }
        addOnce(settings.firefoxIds, text);
      } else if (option == "--native-host-name" || option == "--extension-host-name") {
        if (!isHostName(text)) {
          return UsageError{"not a host name: \"" + text +
                            "\" (lower-case letters, digits, '_' and '.')"};
        }
        (option == "--native-host-name" ? settings.nativeHostName : settings.extensionHostName) =
            text;
      } else if (option == "--kind") {
        // An option that holds a single value can be repeated, and the last one given stands.
        settings.manifestKind = parseKind(text);
        if (!settings.manifestKind) {
          return UsageError{"unknown --kind \"" + text + "\" (chromium or firefox)"};
        }
      } else if (option == "--manifest-folder") {
        std::error_code ec;
        auto path = std::filesystem::absolute(text, ec);
        // A line break is refused because the folder is remembered in a list that is read line by
        // line, where it would break the entry apart.
        if (text.empty() || ec || text.find('\n') != std::string::npos) {
          return UsageError{"not a folder: \"" + text + "\""};
        }
        // Works on the text alone, so "/a/b/../c" becomes "/a/c" and the folder need not exist
        // yet.
        settings.manifestFolder = path.lexically_normal();
      } else {
        std::error_code ec;
        auto path = std::filesystem::absolute(text, ec);
        // Unlike a manifest folder, the application must already be there.
        if (text.empty() || ec || !std::filesystem::exists(path, ec)) {
          return UsageError{"the application path does not exist: \"" + text + "\""};
        }
        // Links are resolved here, so the settings hold the real location; if that fails, the path
        // is only tidied as text.
        settings.appPath = std::filesystem::weakly_canonical(path, ec);
        if (ec) {
          settings.appPath = path.lexically_normal();
        }
      }
    } else if (!option.starts_with('-') && isHostName(option)) {
      // Collected for now: whether host names are allowed depends on the action, which may still
      // follow.
      positional.emplace_back(option);
    } else {
      return UsageError{"unknown argument \"" + std::string(arguments[i]) + "\"" +
                        didYouMean(option, kOptions)};
    }
  }
  if (!positional.empty()) {
    // Looked at before the action, so that a browser's name typed alone gets the hint about
    // --browser and not the general message about host names.
    for (const auto& name : positional) {
      if (findBrowser(name) != nullptr) {
        return UsageError{"\"" + name +
                          "\" is a browser, not a host name: did you mean --browser " + name + "?"};
      }
    }
    if (settings.action == Action::Register) {
      return UsageError{"unknown argument \"" + positional.front() +
                        "\" (host names go with --list, --check or --uninstall)"};
    }
    settings.hostNames = std::move(positional);
  }
  // The permission is granted while registering Flatpak browsers, so the option has no meaning
  // with another action.
  if (settings.grant && (!settings.flatpak || settings.action != Action::Register)) {
    return UsageError{"--grant goes with --flatpak when registering"};
  }
  // Each name becomes a file name in the same folder, so equal names would make one manifest
  // replace the other. The defaults count too: giving one host the other's default name is refused
  // unless the other is renamed as well.
  if (settings.nativeHostName == settings.extensionHostName) {
    return UsageError{"the two hosts need different names"};
  }
  if (settings.manifestKind && !settings.manifestFolder) {
    return UsageError{"--kind goes with --manifest-folder"};
  }
  if (settings.manifestFolder) {
    // A chosen folder already settles where the manifests go, so options that select other places
    // contradict it.
    if (!settings.browsers.empty() || settings.flatpak || settings.scope == Scope::System) {
      return UsageError{
          "--manifest-folder names the folder itself, for you: it goes without --browser, "
          "--flatpak and --system"};
    }
    // Listing and uninstalling may leave the kind out, since a remembered folder is stored with
    // its kind; registering and checking may not.
    if (!settings.manifestKind &&
        (settings.action == Action::Register || settings.action == Action::Check)) {
      return UsageError{"--manifest-folder needs --kind chromium or --kind firefox"};
    }
  }
  if (settings.appPath && settings.action != Action::Register) {
    return UsageError{"--app is only for registering"};
  }
  if (settings.appPath) {
    // Waits until after the loop because the answer depends on the scope, and --system may come
    // after --app.
    if (auto problem = appBundleProblem(*settings.appPath, settings.scope); !problem.empty()) {
      return UsageError{"--app: " + problem};
    }
  }
  // Origins that were given replace the default and do not add to it: one --origin leaves exactly
  // that one allowed. To keep the default as well, it has to be named. The Firefox IDs below
  // follow the same rule.
  if (settings.chromiumOrigins.empty()) {
    settings.chromiumOrigins.emplace_back(kDefaultChromiumOrigin);
  }
  if (settings.firefoxIds.empty()) {
    settings.firefoxIds.emplace_back(kDefaultFirefoxId);
  }
  return settings;
}

}  // namespace kuv::registration
