#include <curl/curl.h>

#include "torrent-helper/startup.hpp"

int main(int argc, char** argv) {
  // Once, before any thread exists, as libcurl asks.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = kuv::torrent::runHelper(argc, argv);
  curl_global_cleanup();
  return status;
}
