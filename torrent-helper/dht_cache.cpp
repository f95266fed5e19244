#include "torrent-helper/dht_cache.hpp"

#include <exception>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session_params.hpp>

#include "platform/atomic_file.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"

namespace kuv::torrent {

std::optional<std::filesystem::path> dhtStateFile() {
  auto folder = platform::privateCacheDirectory("kuv-torrent", "dht");
  if (!folder.directory) return std::nullopt;
  return folder.directory->path / "routing-table";
}

lt::dht::dht_state parseDhtState(std::string_view bytes) {
  lt::error_code error;
  int errorAt = 0;
  // The decoder bounds depth and item count itself; its defaults are far
  // above what a table holds.
  const lt::bdecode_node root =
      lt::bdecode({bytes.data(), static_cast<std::ptrdiff_t>(bytes.size())}, error, &errorAt);
  if (error || root.type() != lt::bdecode_node::dict_t) return {};
  try {
    return lt::read_session_params(root, lt::session::save_dht_state).dht_state;
  } catch (const std::exception&) {
    return {};
  }
}

lt::dht::dht_state loadDhtState(const std::filesystem::path& file) {
  const auto bytes = platform::readRegularFile(file, kMaxDhtStateBytes);
  if (!bytes) return {};
  return parseDhtState(*bytes);
}

std::string saveDhtState(const lt::session& engine, const std::filesystem::path& file) {
  std::vector<char> bytes;
  try {
    const lt::session_params state = engine.session_state(lt::session::save_dht_state);
    if (state.dht_state.nodes.empty() && state.dht_state.nodes6.empty()) return {};
    bytes = lt::write_session_params_buf(state, lt::session::save_dht_state);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Only this user can enter the folder; the file needs no more than that.
  return platform::replaceFileAtomically(file, {bytes.data(), bytes.size()}, 0600);
}

}  // namespace kuv::torrent
