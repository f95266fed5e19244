/*
 * Carries DHT nodes from one run to the next. While the engine runs, a plugin collects its listen
 * sockets in an OwnSockets shared with the caller; on saving, those endpoints are taken out of the
 * engine's table before it replaces the file. Loading reads the file up to a size limit and
 * decodes it, and input that cannot be read or decoded gives an empty state.
 */
#include "torrent-helper/dht_cache.hpp"

#include <algorithm>
#include <exception>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/session_params.hpp>

#include "platform/atomic_file.hpp"
#include "platform/text_files.hpp"
#include "platform/user_folders.hpp"
#include "torrent-helper/cache_folder.hpp"

namespace kuv::torrent {
namespace {

class ListenRecorder final : public lt::plugin {
 public:
  explicit ListenRecorder(std::shared_ptr<OwnSockets> sockets) : sockets_(std::move(sockets)) {}
  // libtorrent passes alerts only to plugins that announce this feature; without it on_alert()
  // would not be called.
  lt::feature_flags_t implemented_features() override { return alert_feature; }
  void on_alert(const lt::alert* alert) override {
    if (const auto* listening = lt::alert_cast<lt::listen_succeeded_alert>(alert)) {
      sockets_->add({listening->address, static_cast<std::uint16_t>(listening->port)});
    }
  }

 private:
  std::shared_ptr<OwnSockets> sockets_;
};

void dropOwn(std::vector<lt::udp::endpoint>& nodes, const std::vector<lt::udp::endpoint>& own) {
  // Address and port must both match, so another node behind the same address stays.
  std::erase_if(nodes, [&](const lt::udp::endpoint& node) {
    return std::find(own.begin(), own.end(), node) != own.end();
  });
}

}  // namespace

std::shared_ptr<lt::plugin> recordListenSockets(std::shared_ptr<OwnSockets> sockets) {
  return std::make_shared<ListenRecorder>(std::move(sockets));
}

void OwnSockets::add(const lt::udp::endpoint& endpoint) {
  const std::lock_guard lock(mutex_);
  // The same endpoint can be reported more than once, since TCP and uTP share a port; it is kept
  // once.
  if (std::find(endpoints_.begin(), endpoints_.end(), endpoint) == endpoints_.end()) {
    endpoints_.push_back(endpoint);
  }
}

std::vector<lt::udp::endpoint> OwnSockets::endpoints() const {
  const std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can go through it while the engine's thread adds
  // more.
  return endpoints_;
}

lt::dht::dht_state withoutOwnNodes(lt::dht::dht_state state,
                                   const std::vector<lt::udp::endpoint>& own) {
  dropOwn(state.nodes, own);
  dropOwn(state.nodes6, own);
  return state;
}

std::optional<platform::PrivateDirectory> dhtStateFolder() {
  auto folder = dhtFolder();
  return std::move(folder.directory);
}

// The decoded tree points into `bytes`, which must stay valid until the state has been read out of
// it.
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

lt::dht::dht_state loadDhtState(int folder) {
  const auto bytes = platform::readRegularFileIn(folder, kDhtStateName, kMaxDhtStateBytes);
  if (!bytes) return {};
  return parseDhtState(*bytes);
}

std::string saveDhtState(const lt::session& engine, const OwnSockets& own,
                         const platform::PrivateDirectory& folder) {
  std::vector<char> bytes;
  try {
    lt::session_params state = engine.session_state(lt::session::save_dht_state);
    state.dht_state = withoutOwnNodes(std::move(state.dht_state), own.endpoints());
    // Checked after the filter: a table holding nothing but our own two sockets is empty by now,
    // and the earlier file stays.
    if (state.dht_state.nodes.empty() && state.dht_state.nodes6.empty()) return {};
    bytes = lt::write_session_params_buf(state, lt::session::save_dht_state);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Only this user can enter the folder; the file needs no more than that.
  return platform::replaceFileAtomicallyIn(folder.fd.get(), folder.path, kDhtStateName,
                                           {bytes.data(), bytes.size()}, 0600);
}

}  // namespace kuv::torrent
