// The event stream's bytes are a fixed format that the desktop application
// already reads, and they are reproduced here on purpose, not by accident:
// - keys in a fixed order, zero and empty fields left off the line;
// - strings escaped HTML-safe ('<', '>' and '&' as \u003c, \u003e, \u0026,
//   U+2028 and U+2029 escaped too), invalid UTF-8 as \ufffd;
// - doubles in their shortest round-trip form, switching to exponent form
//   below 1e-6 and from 1e21 on, with a one-digit exponent where it fits.
// A general JSON library writes none of these the same way. Changing any of
// them, even to something "more standard", changes what the reader sees.
#include "torrent-helper/event_encoding.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/full_write.hpp"
#include "platform/utf8.hpp"

namespace kuv::torrent {
namespace {

void appendKey(std::string& out, const char* key) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += key;
  out += "\":";
}

void addText(std::string& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  appendKey(out, key);
  out += encodeString(value);
}
void addInt(std::string& out, const char* key, std::int64_t value) {
  if (value == 0) return;
  appendKey(out, key);
  out += std::to_string(value);
}
void addDouble(std::string& out, const char* key, double value) {
  if (value == 0) return;
  appendKey(out, key);
  out += encodeDouble(value);
}

}  // namespace

std::string encodeString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const auto character = platform::utf8CharacterAt(text, i);
    if (!character) {
      out += "\\ufffd";
      ++i;
    } else if (character->codePoint == 0x2028) {
      out += "\\u2028";
      i += character->length;
    } else if (character->codePoint == 0x2029) {
      out += "\\u2029";
      i += character->length;
    } else {
      out.append(text.substr(i, character->length));
      i += character->length;
    }
  }
  out += '"';
  return out;
}

std::string encodeDouble(double value) {
  if (!std::isfinite(value)) return "0";  // never produced by the loops; JSON has no such value
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto result =
      std::to_chars(buf.data(), buf.data() + buf.size(), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf.data(), result.ptr);
  if (exponent) {
    // to_chars writes at least two exponent digits ("1e-07"); one is enough.
    const auto e = text.find('e');
    if (e != std::string::npos && e + 3 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);
    }
  }
  return text;
}

std::string encodeEvent(const Event& event) {
  std::string out = "{";
  appendKey(out, "type");
  out += encodeString(event.type);
  addText(out, "stage", event.stage);
  addText(out, "name", event.name);
  addInt(out, "downloaded", event.downloaded);
  addInt(out, "total", event.total);
  addDouble(out, "speed", event.speed);
  addDouble(out, "uploadSpeed", event.uploadSpeed);
  addInt(out, "downloadedTotal", event.downloadedTotal);
  addInt(out, "uploadedTotal", event.uploadedTotal);
  addInt(out, "peers", event.peers);
  addInt(out, "seeds", event.seeds);
  addText(out, "output", event.output);
  addText(out, "error", event.error);
  out += "}\n";
  return out;
}

std::string encodeEvent(const CapabilityEvent& event) {
  std::string out = "{\"type\":" + encodeString(event.type);
  out += ",\"protocol\":" + std::to_string(event.protocol);
  out += std::string(",\"rateLimits\":") + (event.rateLimits ? "true" : "false");
  out += std::string(",\"trafficTotals\":") + (event.trafficTotals ? "true" : "false");
  out += std::string(",\"seedOnly\":") + (event.seedOnly ? "true" : "false");
  out += "}\n";
  return out;
}

void EventWriter::writeLine(const std::string& line) {
  if (failed_) return;
  // A write cut short by a signal goes on with the rest, so that a reader
  // never sees half a line; after a failure nothing more is written.
  if (!platform::writeAll(fd_, line)) failed_ = true;
}

}  // namespace kuv::torrent
