#pragma once

// Messages the tests, the soak and the browser tests send to the hosts.

#include <nlohmann/json.hpp>

namespace kuv::test {

// A complete prepared job of version 2.1, as the extension builds one.
inline nlohmann::json samplePreparedJob() {
  return nlohmann::json::parse(R"({
      "protocolVersion": "kuv-prepared-job-v1", "extensionVersion": "2.1", "appVersion": "2.1",
      "sessionToken": "s", "requestId": "req-7", "kind": "video",
      "pageURL": "https://example.test/watch?v=1", "canonicalURL": "https://example.test/v/1",
      "title": "A title", "filename": "a.mp4",
      "sources": [{"url": "https://cdn.example.test/a", "headers": {"Range": "bytes=0-"},
                   "cookies": [], "contentType": "video/mp4", "expectedBytes": 5000000000,
                   "role": "video"}]
    })");
}

}  // namespace kuv::test
