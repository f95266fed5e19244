#include "register/register_options.hpp"

#include <filesystem>
#include <system_error>

#include "register/host_manifest.hpp"

namespace kuv::registration {

namespace {

std::string browserList() {
  std::string list;
  for (const auto& browser : knownBrowsers()) {
    list += (list.empty() ? "" : ", ") + std::string(browser.id);
  }
  return list;
}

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

std::string usageText() {
  return "usage: kuv-register [--browser NAME]... [--system] [--origin ORIGIN]...\n"
         "                    [--firefox-id ID]... [--native-host-name NAME]\n"
         "                    [--extension-host-name NAME] [--app PATH]\n"
         "       kuv-register --uninstall [--browser NAME]... [--system] [host names]\n"
         "       kuv-register --list [--browser NAME]... [--system] [host names]\n"
         "\n"
         "Registers kuv-native-host and kuv-extension-host with the browsers installed for\n"
         "this user (or, with --system, for everyone), removes what it registered, or lists\n"
         "what is registered where.\n"
         "\n"
         "  --browser NAME            one of: " +
         browserList() +
         " (repeatable; default: all)\n"
         "  --system                  the system-wide folders instead of the user's\n"
         "  --origin ORIGIN           an extension allowed in the Chromium family,\n"
         "                            chrome-extension://<32 letters a-p>/ (repeatable; default: " +
         std::string(kDefaultChromiumOrigin) +
         ")\n"
         "  --firefox-id ID           an add-on allowed in Firefox (repeatable; default: " +
         std::string(kDefaultFirefoxId) +
         ")\n"
         "  --native-host-name NAME   manifest name of kuv-native-host (default: " +
         std::string(kDefaultNativeHostName) +
         ")\n"
         "  --extension-host-name NAME  manifest name of kuv-extension-host (default: " +
         std::string(kDefaultExtensionHostName) +
         ")\n"
         "  --app PATH                the desktop application's bundle, written to\n"
         "                            app-path.txt beside kuv-native-host\n"
         "  --uninstall               remove the manifests kuv-register wrote\n"
         "  --list                    show each browser's manifests and whether their hosts exist\n"
         "\n"
         "Exit status: 0 done, 1 something could not be done, 2 bad command line.\n";
}

ParsedCommandLine parseCommandLine(const std::vector<std::string_view>& arguments) {
  Settings settings;
  settings.nativeHostName = kDefaultNativeHostName;
  settings.extensionHostName = kDefaultExtensionHostName;
  bool actionGiven = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view option = arguments[i];
    std::optional<std::string_view> inlineValue;
    if (const auto equals = option.find('='); option.starts_with("--") && equals != option.npos) {
      inlineValue = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inlineValue) {
        return inlineValue;
      }
      if (i + 1 < arguments.size()) {
        return arguments[++i];
      }
      return std::nullopt;
    };
    const auto takesValue = option == "--browser" || option == "--origin" ||
                            option == "--firefox-id" || option == "--native-host-name" ||
                            option == "--extension-host-name" || option == "--app";
    if (!takesValue && inlineValue) {
      return UsageError{std::string(option) + " takes no value"};
    }
    if (option == "-h" || option == "--help") {
      return ShowUsage{};
    }
    if (option == "--system") {
      settings.scope = Scope::System;
    } else if (option == "--uninstall" || option == "--list") {
      const auto action = option == "--list" ? Action::List : Action::Unregister;
      if (actionGiven && settings.action != action) {
        return UsageError{"--uninstall and --list cannot be combined"};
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
          return UsageError{"unknown browser \"" + text + "\" (known: " + browserList() + ")"};
        }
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
      } else {
        std::error_code ec;
        auto path = std::filesystem::absolute(text, ec);
        if (text.empty() || ec || !std::filesystem::exists(path, ec)) {
          return UsageError{"the application path does not exist: \"" + text + "\""};
        }
        settings.appPath = std::filesystem::weakly_canonical(path, ec);
        if (ec) {
          settings.appPath = path.lexically_normal();
        }
      }
    } else {
      return UsageError{"unknown argument \"" + std::string(arguments[i]) + "\""};
    }
  }
  if (settings.nativeHostName == settings.extensionHostName) {
    return UsageError{"the two hosts need different names"};
  }
  if (settings.appPath && settings.action != Action::Register) {
    return UsageError{"--app is only for registering"};
  }
  if (settings.chromiumOrigins.empty()) {
    settings.chromiumOrigins.emplace_back(kDefaultChromiumOrigin);
  }
  if (settings.firefoxIds.empty()) {
    settings.firefoxIds.emplace_back(kDefaultFirefoxId);
  }
  return settings;
}

}  // namespace kuv::registration
