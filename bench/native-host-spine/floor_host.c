/* The floor for the spine and browser benchmarks: a native messaging host
 * that reads each frame and answers without looking at it. No JSON, no
 * settings, no buffering beyond one body. The answer is {"ok":true}, or the
 * bytes of the file named like the program with ".reply" appended, read once
 * at start: with the same bytes as another host's reply, the floor differs
 * from that host in the work it does, not in what it sends. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { kMaxBody = 4194304, kMaxReply = 65536 };

static int read_exactly(unsigned char* buffer, size_t n) {
  size_t held = 0;
  while (held < n) {
    ssize_t got = read(0, buffer + held, n - held);
    if (got <= 0) {
      return 0;
    }
    held += (size_t)got;
  }
  return 1;
}

/* The whole frame of the reply (length and body) into `frame`; its size. */
static size_t load_reply(const char* program, unsigned char* frame) {
  size_t length = 0;
  char path[4096];
  size_t name = strlen(program);
  if (name + sizeof ".reply" <= sizeof path) {
    memcpy(path, program, name);
    memcpy(path + name, ".reply", sizeof ".reply");
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got;
      while (length < kMaxReply && (got = read(fd, frame + 4 + length, kMaxReply - length)) > 0) {
        length += (size_t)got;
      }
      close(fd);
    }
  }
  if (length == 0) {
    static const char ok[] = "{\"ok\":true}";
    length = sizeof ok - 1;
    memcpy(frame + 4, ok, length);
  }
  frame[0] = (unsigned char)(length & 0xff);
  frame[1] = (unsigned char)((length >> 8) & 0xff);
  frame[2] = (unsigned char)((length >> 16) & 0xff);
  frame[3] = (unsigned char)((length >> 24) & 0xff);
  return 4 + length;
}

int main(int argc, char** argv) {
  static unsigned char reply[4 + kMaxReply];
  size_t reply_size = load_reply(argc > 0 ? argv[0] : "", reply);
  unsigned char header[4];
  unsigned char* body = malloc(kMaxBody);
  if (body == NULL) {
    return 1;
  }
  while (read_exactly(header, 4)) {
    uint32_t length = (uint32_t)header[0] | ((uint32_t)header[1] << 8) |
                      ((uint32_t)header[2] << 16) | ((uint32_t)header[3] << 24);
    if (length == 0 || length > kMaxBody || !read_exactly(body, length)) {
      break;
    }
    if (write(1, reply, reply_size) != (ssize_t)reply_size) {
      break;
    }
  }
  free(body);
  return 0;
}
