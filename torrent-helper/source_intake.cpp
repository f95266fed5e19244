#include "torrent-helper/source_intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/version.hpp>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/curl_library.hpp"
#include "platform/file_descriptor.hpp"
#include "platform/full_write.hpp"
#include "torrent-helper/error_texts.hpp"
#include "torrent-helper/path_clean.hpp"

namespace kuv::torrent {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string systemText(const char* operation, const std::string& path, int error) {
  return std::string(operation) + " " + path + ": " + std::strerror(error);
}

using Fd = platform::FileDescriptor;

TrackerTiers tiersOf(const lt::add_torrent_params& params) {
  std::map<int, std::vector<std::string>> byTier;
  if (!params.trackers.empty()) {
    for (std::size_t i = 0; i < params.trackers.size(); ++i) {
      const int tier = i < params.tracker_tiers.size() ? params.tracker_tiers[i] : 0;
      byTier[tier].push_back(params.trackers[i]);
    }
  } else if (params.ti) {
    for (const auto& tracker : params.ti->trackers()) byTier[tracker.tier].push_back(tracker.url);
  }
  TrackerTiers tiers;
  for (auto& [tier, urls] : byTier) tiers.push_back(std::move(urls));
  return tiers;
}

struct AddResult {
  std::optional<AddedTorrent> torrent;
  std::string error;
  bool notATorrent = false;
};

AddResult addParams(lt::session& engine, lt::add_torrent_params params,
                    const std::string& dataDirectory) {
  AddResult result;
  params.save_path = dataDirectory;
  // Nothing is asked of peers until the run has seen that the download fits
  // on the disk (or, seeding, never); the engine looks for peers, fetches a
  // magnet's metadata and checks the data on disk meanwhile. (The engine's
  // settings keep it from leaving upload mode by itself.)
  params.flags |= lt::torrent_flags::upload_mode;
  TrackerTiers tiers = tiersOf(params);
  lt::error_code ec;
  lt::torrent_handle handle = engine.add_torrent(std::move(params), ec);
  if (ec) {
    result.error = ec.message();
    return result;
  }
  result.torrent = AddedTorrent{handle, std::move(tiers)};
  return result;
}

// Largest metainfo file read from disk; far above any real torrent.
constexpr std::size_t kMaxMetainfoFile = 64u << 20;

// The whole file, or the system's text.
std::string readWholeFile(const std::string& path, std::vector<char>& bytes) {
  Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::strerror(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::strerror(errno);
  // The engine would read a directory as an empty file and blame its size.
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return {};
    bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    if (bytes.size() > kMaxMetainfoFile) return std::strerror(EFBIG);
  }
}

// The tiers exactly as the file lists them: the engine shuffles trackers
// within a tier when it loads a torrent.
TrackerTiers tiersOfFile(const std::vector<char>& bytes) {
  TrackerTiers tiers;
  lt::error_code ec;
  const lt::bdecode_node root = lt::bdecode(bytes, ec);
  if (ec || root.type() != lt::bdecode_node::dict_t) return tiers;
  if (const lt::bdecode_node list = root.dict_find_list("announce-list")) {
    for (int i = 0; i < list.list_size(); ++i) {
      const lt::bdecode_node tier = list.list_at(i);
      if (tier.type() != lt::bdecode_node::list_t) continue;
      std::vector<std::string> urls;
      for (int j = 0; j < tier.list_size(); ++j) {
        const std::string url(trimSpace(std::string(tier.list_string_value_at(j))));
        if (!url.empty()) urls.push_back(url);
      }
      if (!urls.empty()) tiers.push_back(std::move(urls));
    }
  }
  if (tiers.empty()) {
    const std::string announce(trimSpace(std::string(root.dict_find_string_value("announce"))));
    if (!announce.empty()) tiers.push_back({announce});
  }
  return tiers;
}

AddResult addMetainfoFile(lt::session& engine, const std::string& path,
                          const std::string& dataDirectory) {
  std::vector<char> bytes;
  if (std::string error = readWholeFile(path, bytes); !error.empty()) {
    return AddResult{std::nullopt, std::move(error)};
  }
  try {
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(kMaxMetainfoFile);
    AddResult added = addParams(engine, lt::load_torrent_buffer(bytes, limits), dataDirectory);
    if (added.torrent) added.torrent->trackers = tiersOfFile(bytes);
    return added;
  } catch (const lt::system_error& e) {
    // The decoder's and the metainfo parser's own errors: the bytes were
    // read, they just are not a torrent.
    const bool decoding = e.code().category() == lt::bdecode_category() ||
                          e.code().category() == lt::libtorrent_category();
    return AddResult{std::nullopt, e.code().message(), decoding};
  } catch (const std::system_error& e) {
    return AddResult{std::nullopt, e.code().message()};
  } catch (const std::exception& e) {
    return AddResult{std::nullopt, e.what()};
  }
}

bool isHttpUrl(std::string_view text) {
  if (!namesHttpScheme(text)) return false;
  std::string unused;
  const auto curl = platform::CurlLibrary::load(unused);
  // Without libcurl the fetch reports why; the source is still meant as a URL.
  if (!curl) return true;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl->url(), curl->url_cleanup);
  return url && curl->url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) == CURLUE_OK;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What one transfer saw, filled in by libcurl's callbacks.
struct Transfer {
  const platform::CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  StopToken* stop = nullptr;
  std::string body;
  long rejectedStatus = 0;  // a final status outside 2xx, seen at its first body byte
  long headersStatus = 0;   // status of the last response whose headers ended
  bool tooLarge = false;
};

bool success(long status) {
  return status >= 200 && status <= 299;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    t.rejectedStatus = status;
    return 0;
  }
  // Keep at most one byte past the bound: enough to know it was exceeded.
  const std::size_t room = kMaxTorrentBody + 1 - t.body.size();
  t.body.append(data, std::min(n, room));
  if (n > room || t.body.size() > kMaxTorrentBody) {
    t.tooLarge = true;
    return 0;
  }
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    t.lib->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.headersStatus);
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& t = *static_cast<Transfer*>(user);
  return t.stop->stopRequested() ? 1 : 0;
}

}  // namespace

FileUrlPath fileUrlPath(std::string_view url) {
  std::string_view rest = url.substr(std::min<std::size_t>(url.size(), 7));  // after "file://"
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  const auto slash = rest.find('/');
  // The host part is ignored; only the path names the file.
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  FileUrlPath result;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      result.path += rest[i];
      continue;
    }
    const int hi = i + 1 < rest.size() ? hexValue(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      const std::string_view bad = rest.substr(i, std::min<std::size_t>(3, rest.size() - i));
      result.error =
          "parse \"" + std::string(url) + "\": invalid URL escape \"" + std::string(bad) + "\"";
      result.path.clear();
      return result;
    }
    if (hi == 0 && lo == 0) {
      // The system reads a path up to its first NUL: the rest would be
      // dropped silently and the path name another file.
      result.error = "parse \"" + std::string(url) + "\": a file path cannot hold %00";
      result.path.clear();
      return result;
    }
    result.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return result;
}

FetchResult fetchTorrent(StopToken& stop, const std::string& url, const std::string& dataDirectory,
                         long timeoutSeconds) {
  FetchResult result;
  std::string loadError;
  const auto lib = platform::CurlLibrary::load(loadError);
  if (!lib) {
    result.error = texts::kDownloadMetadata + loadError;
    return result;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) {
    result.error = lib->easy_strerror(CURLE_FAILED_INIT);
    return result;
  }
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(lib->url(), lib->url_cleanup);
    if (const CURLUcode rc = lib->url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
      result.error = lib->url_strerror(rc);
      return result;
    }
  }
  Transfer t;
  t.lib = lib.get();
  t.curl = curl.get();
  t.stop = &stop;
  std::array<char, CURL_ERROR_SIZE> errorText{};
  CURL* c = curl.get();
  lib->easy_setopt(c, CURLOPT_URL, url.c_str());
  lib->easy_setopt(c, CURLOPT_HTTPGET, 1L);
  lib->easy_setopt(c, CURLOPT_USERAGENT, "KUV/2.0 Torrent");
  lib->easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  lib->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  lib->easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Only the web: a redirect to file:// or any other scheme is refused.
  lib->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  lib->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib->easy_setopt(c, CURLOPT_ERRORBUFFER, errorText.data());
  lib->easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib->easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib->easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib->easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib->easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = lib->easy_perform(c);
  const std::string clientText = errorText[0] != '\0' ? errorText.data() : lib->easy_strerror(rc);
  if (t.tooLarge) {
    result.error = texts::kMetadataEmptyOrTooLarge;
    return result;
  }
  if (t.rejectedStatus != 0) {
    result.error = texts::kDownloadMetadataHttp + std::to_string(t.rejectedStatus);
    return result;
  }
  if (rc != CURLE_OK) {
    const long status = t.headersStatus;
    if (success(status)) {
      result.error = clientText;  // the body could not be read
    } else if (status != 0 && !(status >= 300 && status <= 399)) {
      result.error = texts::kDownloadMetadataHttp + std::to_string(status);
    } else {
      result.error = texts::kDownloadMetadata + clientText;
    }
    return result;
  }
  long status = 0;
  lib->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (!success(status)) {
    result.error = texts::kDownloadMetadataHttp + std::to_string(status);
    return result;
  }
  if (t.body.empty() || t.body.size() > kMaxTorrentBody) {
    result.error = texts::kMetadataEmptyOrTooLarge;
    return result;
  }

  std::random_device random;
  std::string path;
  int fd = -1;
  int lastError = EEXIST;
  for (int attempt = 0; attempt < 10000 && fd < 0; ++attempt) {
    path = joinPath(dataDirectory, ".kuv-source-" + std::to_string(random()) + ".torrent");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      lastError = errno;
      if (lastError != EEXIST) break;
    }
  }
  if (fd < 0) {
    result.error = systemText("open", path, lastError);
    return result;
  }
  Fd file(fd);
  const int writeError = platform::writeAll(file.get(), t.body) ? 0 : errno;
  const int closeError = file.close();
  if (writeError != 0 || closeError != 0) {
    ::unlink(path.c_str());
    result.error = writeError != 0 ? systemText("write", path, writeError)
                                   : systemText("close", path, closeError);
    return result;
  }
  result.path = path;
  return result;
}

bool namesHttpScheme(std::string_view source) {
  const std::string_view text = trimSpace(source);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(text.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

AddSourceResult addSource(StopToken& stop, lt::session& engine, std::string_view source,
                          const std::string& dataDirectory) {
  AddSourceResult result;
  const std::string text(trimSpace(source));
  const std::string lowered = lower(text);
  if (lowered.rfind("magnet:?", 0) == 0) {
    lt::error_code ec;
    lt::add_torrent_params params = lt::parse_magnet_uri(text, ec);
    if (ec) {
      result.error = ec.message();
      return result;
    }
    // A magnet link names its trackers as equals: they are one tier, which
    // the engine announces to and the saved metainfo lists as one. The
    // engine's parser gives each "tr=" a tier of its own.
    params.tracker_tiers.assign(params.trackers.size(), 0);
    AddResult added = addParams(engine, std::move(params), dataDirectory);
    result.torrent = std::move(added.torrent);
    result.error = std::move(added.error);
    return result;
  }
  if (isHttpUrl(text)) {
    FetchResult fetched = fetchTorrent(stop, text, dataDirectory);
    if (!fetched.error.empty()) {
      result.error = std::move(fetched.error);
      return result;
    }
    result.cleanup = [path = fetched.path] { ::unlink(path.c_str()); };
    AddResult added = addMetainfoFile(engine, fetched.path, dataDirectory);
    // Read, it is no longer needed: gone now, even a kill -9 leaves nothing behind.
    ::unlink(fetched.path.c_str());
    result.torrent = std::move(added.torrent);
    result.error = std::move(added.error);
    result.notATorrent = added.notATorrent;
    return result;
  }
  std::string path = text;
  if (lowered.rfind("file://", 0) == 0) {
    FileUrlPath parsed = fileUrlPath(text);
    if (!parsed.error.empty()) {
      result.error = std::move(parsed.error);
      return result;
    }
    path = std::move(parsed.path);
  }
  AddResult added = addMetainfoFile(engine, path, dataDirectory);
  result.torrent = std::move(added.torrent);
  result.error = std::move(added.error);
  result.notATorrent = added.notATorrent;
  return result;
}

std::string saveMetainfo(const AddedTorrent& torrent, const std::string& path) {
  std::vector<char> encoded;
  try {
    const std::shared_ptr<const lt::torrent_info> info = torrent.handle.torrent_file_with_hashes();
    if (!info) return "torrent metadata is not known";
    lt::entry meta{lt::entry::dictionary_t};
    const auto section = info->info_section();
    // The info dictionary goes out as received so that the infohash holds.
    meta["info"] = lt::entry::preformatted_type(section.begin(), section.end());
    if (!torrent.trackers.empty()) {
      lt::entry::list_type tiers;
      for (const auto& tier : torrent.trackers) {
        lt::entry::list_type urls;
        for (const auto& url : tier) urls.emplace_back(url);
        tiers.emplace_back(std::move(urls));
      }
      meta["announce-list"] = std::move(tiers);
    }
    const std::set<std::string> webSeeds = torrent.handle.url_seeds();
    if (!webSeeds.empty()) {
      lt::entry::list_type urls;
      for (const auto& url : webSeeds) urls.emplace_back(url);
      meta["url-list"] = std::move(urls);
    }
    if (info->v2()) {
      const auto& files = info->files();
      lt::entry::dictionary_type layers;
      for (const lt::file_index_t f : files.file_range()) {
        if (files.pad_file_at(f) || files.file_size(f) <= info->piece_length()) continue;
        const auto layer = info->piece_layer(f);
        if (layer.empty()) continue;
        layers[files.root(f).to_string()] = std::string(layer.begin(), layer.end());
      }
      if (!layers.empty()) meta["piece layers"] = std::move(layers);
    }
    meta["comment"] = "dynamic metainfo from client";
    meta["created by"] = std::string("KUV torrent helper (libtorrent ") + lt::version() + ")";
    meta["creation date"] = static_cast<std::int64_t>(std::time(nullptr));
    lt::bencode(std::back_inserter(encoded), meta);
  } catch (const std::exception& e) {
    return e.what();
  }

  // Two runs saving into one folder must not share a temporary name, and a
  // link planted there must not be followed: a new file of a unique name,
  // renamed into place. The metainfo is no secret: it gets the mode of any
  // file the user creates, so others may read it where the umask lets them.
  return platform::replaceFileAtomically(path, std::string_view(encoded.data(), encoded.size()),
                                         0666, platform::ModeRule::lessUmask);
}

}  // namespace kuv::torrent
