#include "torrent-helper/pooled_disk_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <libtorrent/disk_buffer_holder.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/posix_disk_io.hpp>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/file_descriptor.hpp"

namespace kuv::torrent {
namespace {

// More open files than this and the pool starts over; a torrent of thousands
// of small files must not run the process out of descriptors.
constexpr std::size_t kMaxOpenFiles = 64;
// Pieces are hashed through a buffer of this size, not one of the piece's
// size: pieces of 16 MiB and more are common in large torrents.
constexpr std::size_t kHashChunk = 64 * 1024;

bool preadAll(int fd, char* data, std::int64_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, static_cast<std::size_t>(size), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // an error, or the file is shorter than the torrent says
    data += n;
    size -= n;
    offset += n;
  }
  return true;
}

bool pwriteAll(int fd, const char* data, std::int64_t size, std::int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, static_cast<std::size_t>(size), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
    offset += n;
  }
  return true;
}

// A block read for a peer lives in a buffer of its own until the engine has
// sent it; the engine hands it back here. Nothing is kept per buffer, so one
// allocator serves every storage and outlives all of them.
class BlockBuffers final : public lt::buffer_allocator_interface {
 public:
  void free_disk_buffer(char* buffer) override { std::free(buffer); }
};

BlockBuffers& blockBuffers() {
  static BlockBuffers buffers;
  return buffers;
}

// An open file of the pool and whether it was opened for writing: a file the
// user may only read can still be seeded from.
struct OpenFile {
  platform::FileDescriptor fd;
  bool writable = false;
};

// One torrent's files as the fast path sees them.
struct PooledStorage {
  lt::storage_holder inner;  // the POSIX back-end's storage for the same torrent
  lt::file_storage files;
  std::string savePath;
  bool fastPath = true;  // off for good once files are renamed, moved or skipped
  std::map<lt::file_index_t, OpenFile> open;

  void closeAll() { open.clear(); }

  // The file's descriptor. `write` asks for one opened for writing and makes
  // the file (and its folders) when it does not exist yet, as a block write
  // does; a read takes a read-only one when writing is not allowed.
  std::optional<int> descriptor(lt::file_index_t index, bool write) {
    if (const auto found = open.find(index); found != open.end()) {
      if (found->second.writable || !write) return found->second.fd.get();
      open.erase(found);  // read-only so far; opened again below for writing
    }
    if (open.size() >= kMaxOpenFiles) closeAll();
    const std::string path = files.file_path(index, savePath);
    bool writable = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && write) {
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } else if (fd < 0 && (errno == EACCES || errno == EROFS) && !write) {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      writable = false;
    }
    if (fd < 0) return std::nullopt;
    open.emplace(std::piecewise_construct, std::forward_as_tuple(index),
                 std::forward_as_tuple(OpenFile{platform::FileDescriptor(fd), writable}));
    return fd;
  }

  // Whether the fast path may touch these slices at all.
  [[nodiscard]] bool handles(const std::vector<lt::file_slice>& slices) const {
    return fastPath && std::none_of(slices.begin(), slices.end(), [&](const lt::file_slice& s) {
             return (files.file_flags(s.file_index) & lt::file_storage::flag_symlink) != 0;
           });
  }
};

bool anySkipped(const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& priorities) {
  return std::any_of(priorities.begin(), priorities.end(),
                     [](lt::download_priority_t p) { return p == lt::dont_download; });
}

class PooledDiskIO final : public lt::disk_interface {
 public:
  PooledDiskIO(lt::io_context& ioc, std::unique_ptr<lt::disk_interface> inner)
      : ioc_(ioc), inner_(std::move(inner)) {}

  lt::storage_holder new_torrent(lt::storage_params const& p,
                                 std::shared_ptr<void> const& torrent) override {
    lt::storage_holder inner = inner_->new_torrent(p, torrent);
    if (!inner) return inner;  // the POSIX back-end refused; so does this one
    const lt::storage_index_t index = inner;
    auto storage = std::make_unique<PooledStorage>();
    storage->files = p.mapped_files != nullptr ? *p.mapped_files : p.files;
    storage->savePath = p.path;
    storage->fastPath = !anySkipped(p.priorities);
    storage->inner = std::move(inner);
    storages_[index] = std::move(storage);
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    storages_.erase(index);  // its inner holder removes the POSIX storage
  }

  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    if (PooledStorage* s = find(storage)) {
      if (char* block = readBlock(*s, r)) {
        boost::asio::post(ioc_, [h = std::move(handler), block, length = r.length] {
          h(lt::disk_buffer_holder(blockBuffers(), block, length), lt::storage_error());
        });
        return;
      }
    }
    inner_->async_read(storage, r, std::move(handler), flags);
  }

  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    if (PooledStorage* s = find(storage); s != nullptr && writeBlock(*s, r, buf)) {
      boost::asio::post(ioc_, [h = std::move(handler)] { h(lt::storage_error()); });
      return false;
    }
    return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
  }

  void async_hash(
      lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
      lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>
          handler) override {
    if (PooledStorage* s = find(storage);
        s != nullptr && v2.empty() && (flags & disk_interface::v1_hash)) {
      if (const auto hash = hashPiece(*s, piece)) {
        boost::asio::post(ioc_, [h = std::move(handler), piece, digest = *hash] {
          h(piece, digest, lt::storage_error());
        });
        return;
      }
    }
    inner_->async_hash(storage, piece, v2, flags, std::move(handler));
  }

  void async_hash2(
      lt::storage_index_t storage, lt::piece_index_t piece, int offset, lt::disk_job_flags_t flags,
      std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)>
          handler) override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }

  void async_move_storage(
      lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    stopFastPath(storage);
    inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }

  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    if (PooledStorage* s = find(storage)) s->closeAll();
    inner_->async_release_files(storage, std::move(handler));
  }

  void async_check_files(
      lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
      lt::aux::vector<std::string, lt::file_index_t> links,
      std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    if (PooledStorage* s = find(storage)) s->closeAll();
    inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
  }

  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    if (PooledStorage* s = find(storage)) s->closeAll();
    inner_->async_stop_torrent(storage, std::move(handler));
  }

  void async_rename_file(
      lt::storage_index_t storage, lt::file_index_t index, std::string name,
      std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    stopFastPath(storage);
    inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
  }

  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    stopFastPath(storage);
    inner_->async_delete_files(storage, options, std::move(handler));
  }

  void async_set_file_priority(
      lt::storage_index_t storage, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&,
                         lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    // Skipped files live in the POSIX back-end's part file, which only it knows.
    if (anySkipped(prio)) stopFastPath(storage);
    inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }

  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner_->async_clear_piece(storage, index, std::move(handler));
  }

  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }

  void abort(bool wait) override {
    for (auto& [index, storage] : storages_) storage->closeAll();
    inner_->abort(wait);
  }

  void submit_jobs() override { inner_->submit_jobs(); }

  void settings_updated() override { inner_->settings_updated(); }

 private:
  PooledStorage* find(lt::storage_index_t index) {
    const auto found = storages_.find(index);
    return found == storages_.end() ? nullptr : found->second.get();
  }

  void stopFastPath(lt::storage_index_t index) {
    if (PooledStorage* s = find(index)) {
      s->fastPath = false;
      s->closeAll();
    }
  }

  // False when the fast path cannot write the block; nothing is reported then
  // and the POSIX back-end writes it (again) and reports what goes wrong.
  static bool writeBlock(PooledStorage& s, lt::peer_request const& r, char const* buf) {
    const auto slices = s.files.map_block(r.piece, r.start, r.length);
    if (!s.handles(slices)) return false;
    for (const lt::file_slice& slice : slices) {
      if (!s.files.pad_file_at(slice.file_index)) {
        const auto fd = s.descriptor(slice.file_index, /*write=*/true);
        if (!fd || !pwriteAll(*fd, buf, slice.size, slice.offset)) return false;
      }
      buf += slice.size;
    }
    return true;
  }

  // A peer's block read from the files kept open, in a buffer the engine
  // frees through blockBuffers(); null when the fast path cannot read it (a
  // missing or short file, an I/O error), and the POSIX back-end then reads
  // it and reports what goes wrong.
  static char* readBlock(PooledStorage& s, lt::peer_request const& r) {
    if (r.length <= 0) return nullptr;
    const auto slices = s.files.map_block(r.piece, r.start, r.length);
    if (!s.handles(slices)) return nullptr;
    std::unique_ptr<char, decltype(&std::free)> block(
        static_cast<char*>(std::malloc(static_cast<std::size_t>(r.length))), &std::free);
    if (!block) return nullptr;
    char* at = block.get();
    for (const lt::file_slice& slice : slices) {
      if (s.files.pad_file_at(slice.file_index)) {
        std::fill_n(at, slice.size, '\0');
      } else {
        const auto fd = s.descriptor(slice.file_index, /*write=*/false);
        if (!fd || !preadAll(*fd, at, slice.size, slice.offset)) return nullptr;
      }
      at += slice.size;
    }
    return block.release();
  }

  // The piece's SHA-1 from what is on disk (pad files read as zeros), or
  // nothing when a file is missing, short or unreadable.
  std::optional<lt::sha1_hash> hashPiece(PooledStorage& s, lt::piece_index_t piece) {
    const auto slices = s.files.map_block(piece, 0, s.files.piece_size(piece));
    if (!s.handles(slices)) return std::nullopt;
    lt::hasher hasher;
    buffer_.resize(kHashChunk);
    for (const lt::file_slice& slice : slices) {
      const bool pad = s.files.pad_file_at(slice.file_index);
      std::optional<int> fd;
      if (pad) {
        std::fill(buffer_.begin(), buffer_.end(), '\0');
      } else if (!(fd = s.descriptor(slice.file_index, /*write=*/false))) {
        return std::nullopt;
      }
      for (std::int64_t done = 0; done < slice.size;) {
        const std::int64_t n = std::min<std::int64_t>(slice.size - done, kHashChunk);
        if (!pad && !preadAll(*fd, buffer_.data(), n, slice.offset + done)) return std::nullopt;
        hasher.update(buffer_.data(), static_cast<int>(n));
        done += n;
      }
    }
    return hasher.final();
  }

  lt::io_context& ioc_;
  std::unique_ptr<lt::disk_interface> inner_;
  std::map<lt::storage_index_t, std::unique_ptr<PooledStorage>> storages_;
  std::vector<char> buffer_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> makePooledDiskIO(lt::io_context& ioc,
                                                     lt::settings_interface const& settings,
                                                     lt::counters& counters) {
  return std::make_unique<PooledDiskIO>(ioc,
                                        lt::posix_disk_io_constructor(ioc, settings, counters));
}

}  // namespace kuv::torrent
