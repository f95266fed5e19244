/* The floor for the torrent download benchmark: the least work a client
 * must do for a download. One process sends a file over a loopback TCP
 * connection (sendfile); the other receives it, writes it in 16 KiB blocks
 * at their offsets and checks every piece against its SHA-1 from the
 * torrent, hashing the bytes as they arrive (no reading back). No peer
 * protocol, no piece picking, no events: what a real client costs above
 * this is its own overhead.
 *
 *   kuv-bench-torrent-floor send FILE PORT
 *   kuv-bench-torrent-floor recv PORT OUTPUT PIECE_LENGTH HASHES
 *
 * HASHES holds the torrent's piece digests, 20 bytes each, in order. The
 * receiver exits 0 only when every piece matched. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kBlock = 16384, kDigest = 20 };

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

static int send_file(const char* path, int port) {
  int file = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) {
    perror(path);
    return 1;
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address = loopback(port);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 1) != 0) {
    perror("listen");
    return 1;
  }
  int peer = accept(listener, NULL, NULL);
  if (peer < 0) {
    perror("accept");
    return 1;
  }
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t sent = sendfile(peer, file, &offset, (size_t)(st.st_size - offset));
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      perror("sendfile");
      return 1;
    }
  }
  close(peer);
  close(listener);
  close(file);
  return 0;
}

/* Connects to the sender, which may not listen yet. */
static int dial(int port) {
  struct sockaddr_in address = loopback(port);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) return fd;
    close(fd);
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return -1;
}

static unsigned char* read_hashes(const char* path, size_t* count) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size % kDigest != 0) return NULL;
  unsigned char* hashes = malloc((size_t)st.st_size + 1);
  size_t held = 0;
  while (hashes != NULL && held < (size_t)st.st_size) {
    ssize_t got = read(fd, hashes + held, (size_t)st.st_size - held);
    if (got <= 0) {
      free(hashes);
      hashes = NULL;
    } else {
      held += (size_t)got;
    }
  }
  close(fd);
  *count = held / kDigest;
  return hashes;
}

static int receive_file(int port, const char* output, long piece_length, const char* hash_path) {
  size_t pieces = 0;
  unsigned char* expected = read_hashes(hash_path, &pieces);
  if (expected == NULL || piece_length <= 0 || piece_length % kBlock != 0) {
    fprintf(stderr, "bad hashes or piece length\n");
    return 1;
  }
  int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int peer = dial(port);
  EVP_MD_CTX* piece = EVP_MD_CTX_new();
  if (out < 0 || peer < 0 || piece == NULL) {
    perror("receive");
    return 1;
  }
  static char block[kBlock];
  long long offset = 0;
  size_t index = 0;
  size_t bad = 0;
  long in_piece = 0;
  EVP_DigestInit_ex(piece, EVP_sha1(), NULL);
  for (;;) {
    ssize_t got = recv(peer, block, kBlock, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      perror("recv");
      return 1;
    }
    if (got > 0) {
      for (ssize_t done = 0; done < got;) {
        ssize_t n = pwrite(out, block + done, (size_t)(got - done), offset + done);
        if (n <= 0) {
          perror("pwrite");
          return 1;
        }
        done += n;
      }
      offset += got;
      EVP_DigestUpdate(piece, block, (size_t)got);
      in_piece += got;
    }
    if (in_piece > 0 && (in_piece == piece_length || got < kBlock)) {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(piece, digest, &length);
      if (index >= pieces || memcmp(digest, expected + index * kDigest, kDigest) != 0) ++bad;
      ++index;
      in_piece = 0;
      EVP_DigestInit_ex(piece, EVP_sha1(), NULL);
    }
    if (got < kBlock) break; /* the sender closed the connection */
  }
  EVP_MD_CTX_free(piece);
  free(expected);
  close(peer);
  close(out);
  if (bad != 0 || index != pieces) {
    fprintf(stderr, "%zu of %zu pieces wrong, %zu of %zu received\n", bad, index, index, pieces);
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "send") == 0) return send_file(argv[2], atoi(argv[3]));
  if (argc == 6 && strcmp(argv[1], "recv") == 0) {
    return receive_file(atoi(argv[2]), argv[3], atol(argv[4]), argv[5]);
  }
  fprintf(stderr, "usage: %s send FILE PORT | recv PORT OUTPUT PIECE_LENGTH HASHES\n", argv[0]);
  return 2;
}
