/*
 * Builds manifest JSON from a HostManifest, reads it back, and checks the strings such a manifest
 * holds. The family matters just for writing, where it picks the key of the allowed list; reading
 * accepts either key, so it needs no family. readManifest puts a size-limited file read before
 * parseManifest, and both give nothing when there is no JSON object to read. The string checks
 * stand apart: neither direction calls them, so a parsed manifest can hold values they would
 * refuse.
 */
#include "register/host_manifest.hpp"

#include <nlohmann/json.hpp>

#include "platform/json_value.hpp"
#include "platform/text_files.hpp"

namespace kuv::registration {

namespace {

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string manifestText(const HostManifest& manifest, BrowserFamily family) {
  // An ordered object keeps the members in the order set here; the plain json type would sort them
  // by key.
  nlohmann::ordered_json json;
  json["name"] = manifest.name;
  json["description"] = manifest.description;
  json["path"] = manifest.path.string();
  json["type"] = "stdio";
  json[family == BrowserFamily::Firefox ? "allowed_extensions" : "allowed_origins"] =
      manifest.allowed;
  // dump throws when a string is not valid UTF-8.
  return json.dump(2) + "\n";
}

std::optional<HostManifest> readManifest(const std::filesystem::path& file) {
  const auto text = platform::readRegularFile(file, kMaxManifestBytes);
  if (!text) {
    return std::nullopt;
  }
  return parseManifest(*text);
}

std::optional<HostManifest> parseManifest(std::string_view text) {
  const auto parsed = platform::jsonValue(text);
  if (!parsed || !parsed->is_object()) {
    return std::nullopt;
  }
  const nlohmann::json& json = *parsed;
  HostManifest manifest;
  // A member that is absent or not a string reads as empty, so a result does not prove the
  // manifest complete.
  const auto stringMember = [&json](const char* key) -> std::string {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  manifest.name = stringMember("name");
  manifest.description = stringMember("description");
  manifest.path = stringMember("path");
  for (const char* key : {"allowed_origins", "allowed_extensions"}) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_array()) {
      for (const auto& entry : *it) {
        if (entry.is_string()) {
          manifest.allowed.push_back(entry.get<std::string>());
        }
      }
    }
  }
  return manifest;
}

bool isChromiumOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "chrome-extension://";
  constexpr std::size_t kIdLength = 32;
  // 19 characters of scheme, 32 of ID and the slash make 52. With the length fixed, the ID loop
  // cannot run into the slash.
  if (origin.size() != kScheme.size() + kIdLength + 1 || !origin.starts_with(kScheme) ||
      !origin.ends_with('/')) {
    return false;
  }
  for (const char c : origin.substr(kScheme.size(), kIdLength)) {
    if (c < 'a' || c > 'p') {
      return false;
    }
  }
  return true;
}

bool isFirefoxAddonId(std::string_view id) {
  // 36 characters and two braces make 38. Counting the opening brace as index 0, dashes stand at
  // 9, 14, 19 and 24, which gives groups of 8, 4, 4, 4 and 12 hex digits.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    for (std::size_t i = 1; i + 1 < id.size(); ++i) {
      const char c = id[i];
      const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (dash ? c != '-' : !hex) {
        return false;
      }
    }
    return true;
  }
  const auto at = id.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size() || id.size() > 255 ||
      id.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  // The loop covers the whole ID, so "@" has to be allowed here; that there is just one was
  // settled above.
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+' ||
                         c == '@';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

bool isHostName(std::string_view name) {
  // The empty test comes first because front and back are undefined on an empty view.
  if (name.empty() || name.front() == '.' || name.back() == '.' ||
      name.find("..") != std::string_view::npos) {
    return false;
  }
  for (const char c : name) {
    if (!isLowerAlnum(c) && c != '_' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace kuv::registration
