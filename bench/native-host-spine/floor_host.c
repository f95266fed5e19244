/* The floor for the spine benchmark: a native messaging host that reads each
 * frame and answers {"ok":true} without looking at it. No JSON, no settings,
 * no buffering beyond one body. */
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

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

int main(void) {
  static const char reply[] = "\x0b\x00\x00\x00{\"ok\":true}";
  unsigned char header[4];
  unsigned char* body = malloc(4194304);
  if (body == NULL) {
    return 1;
  }
  while (read_exactly(header, 4)) {
    uint32_t length = (uint32_t)header[0] | ((uint32_t)header[1] << 8) |
                      ((uint32_t)header[2] << 16) | ((uint32_t)header[3] << 24);
    if (length == 0 || length > 4194304 || !read_exactly(body, length)) {
      break;
    }
    if (write(1, reply, sizeof reply - 1) != (ssize_t)(sizeof reply - 1)) {
      break;
    }
  }
  free(body);
  return 0;
}
