#include "native-host/runtime_trace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"

namespace kuv::host {
namespace {

// The two redaction patterns, compiled once per process: a compiled pattern
// is immutable and ICU allows matchers to be made from it on any thread.
const icu::RegexPattern* compiledPattern(const char* pattern, uint32_t flags) {
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexPattern* compiled =
      icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), flags, status);
  if (U_FAILURE(status)) {
    delete compiled;
    return nullptr;
  }
  return compiled;
}

const icu::RegexPattern* urlPattern() {
  static const std::unique_ptr<const icu::RegexPattern> pattern(
      compiledPattern("https?://[^\\s]+", UREGEX_CASE_INSENSITIVE));
  return pattern.get();
}

const icu::RegexPattern* tokenRunPattern() {
  static const std::unique_ptr<const icu::RegexPattern> pattern(
      compiledPattern("[A-Za-z0-9_=-]{24,}", 0));
  return pattern.get();
}

// Replaces every match; on any ICU failure the text is left as it was so far
// (the caller still gets a usable, if less redacted, line).
void replaceAll(icu::UnicodeString& text, const icu::RegexPattern* pattern,
                const char* replacement) {
  if (pattern == nullptr) {
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
  if (U_FAILURE(status) || !matcher) {
    return;
  }
  icu::UnicodeString replaced =
      matcher->replaceAll(icu::UnicodeString::fromUTF8(replacement), status);
  if (U_SUCCESS(status)) {
    text = replaced;
  }
}

bool allAsciiWithoutCR(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length(); ++i) {
    const char16_t c = text.charAt(i);
    if (c >= 0x80 || c == u'\r') {
      return false;
    }
  }
  return true;
}

// Calls visit(start, end) for each extended grapheme cluster, at most `limit`
// times. Falls back to code points should the break iterator be unavailable.
template <typename Visit>
void forEachCharacter(const icu::UnicodeString& text, int32_t limit, Visit visit) {
  // Among ASCII characters only CR LF forms a cluster of two, so without CR
  // every ASCII character is one cluster and the break iterator is not needed.
  if (allAsciiWithoutCR(text)) {
    for (int32_t i = 0; i < text.length() && i < limit; ++i) {
      visit(i, i + 1);
    }
    return;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  int32_t count = 0;
  if (U_FAILURE(status) || !it) {
    for (int32_t i = 0; i < text.length() && count < limit; ++count) {
      const int32_t next = text.moveIndex32(i, 1);
      visit(i, next);
      i = next;
    }
    return;
  }
  it->setText(text);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE && count < limit;
       start = end, end = it->next(), ++count) {
    visit(start, end);
  }
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool identifierCharacter(UChar32 c) {
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) ||
         u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// A prepended letter (U+0D4E, for one) forms one cluster with whatever
// follows it, so a letter's cluster can hold a blank, "|" or other ASCII
// punctuation that would blur the line's fields.
bool carriesPunctuation(const icu::UnicodeString& text, int32_t start, int32_t end) {
  for (int32_t i = start; i < end; ++i) {
    const char16_t c = text.charAt(i);
    if (c < 0x80 && !identifierCharacter(c)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string traceSafe(std::string_view text, int limit) {
  icu::UnicodeString value = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  replaceAll(value, urlPattern(), "<url>");
  replaceAll(value, tokenRunPattern(), "<redacted>");
  value.findAndReplace(icu::UnicodeString(u'\n'), icu::UnicodeString(u' '));
  value.findAndReplace(icu::UnicodeString(u'\r'), icu::UnicodeString(u' '));

  const int32_t keep = limit < 1 ? 1 : limit;
  int32_t cut = 0;
  forEachCharacter(value, keep, [&](int32_t, int32_t end) { cut = end; });
  return toUTF8(value.tempSubString(0, cut));
}

std::string traceIdentifier(const std::optional<std::string>& requestId) {
  const std::string raw = requestId && !requestId->empty() ? *requestId : std::string("none");
  const icu::UnicodeString value =
      icu::UnicodeString::fromUTF8(icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())));
  icu::UnicodeString mapped;
  forEachCharacter(value, 96, [&](int32_t start, int32_t end) {
    if (identifierCharacter(value.char32At(start)) && !carriesPunctuation(value, start, end)) {
      mapped.append(value, start, end - start);
    } else {
      mapped.append(u'_');
    }
  });
  return toUTF8(mapped);
}

std::string traceTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) {
    return "1970-01-01T00:00:00Z";
  }
  char buffer[32];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

RuntimeTrace::RuntimeTrace(const HostSettings& settings)
    : runtimeTraceURL(settings.runtimeTraceURL) {}

RuntimeTrace::RuntimeTrace(std::filesystem::path traceFile)
    : runtimeTraceURL(std::move(traceFile)) {}

void RuntimeTrace::traceRuntime(const std::optional<std::string>& requestId, std::string_view label,
                                std::string_view detail) noexcept {
  try {
    std::string line = traceTimestamp(std::chrono::system_clock::now());
    line += " | ";
    line += traceIdentifier(requestId);
    line += " | ";
    line += traceSafe(label, 64);
    line += " | ";
    line += traceSafe(detail, 160);
    line += '\n';
    appendLine(line);
  } catch (...) {
    // Tracing must never disturb the message being handled; the line is lost.
  }
}

void RuntimeTrace::appendLine(const std::string& line) noexcept {
  std::lock_guard<std::mutex> hold(runtimeTraceLock);
  std::error_code ec;
  std::filesystem::create_directories(runtimeTraceURL.parent_path(), ec);
  if (ec) {
    return;
  }
  // O_APPEND and a single write per line keep lines of other host processes
  // appending to the same file at the same moment whole; O_NOFOLLOW refuses a
  // symbolic link planted in place of the trace, and O_NONBLOCK keeps a FIFO
  // there from holding the message (without a reader the open fails at once).
  platform::FileDescriptor file(
      ::open(runtimeTraceURL.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return;
  }
  // Only a regular file of this user's is the trace: a FIFO with a reader, a
  // device or someone else's file placed there gets nothing.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return;
  }
  if (!platform::writeAll(file.get(), line)) {
    return;
  }
  // Brought back to 0600 after every append, whatever the file's mode was.
  (void)::fchmod(file.get(), 0600);
}

}  // namespace kuv::host
