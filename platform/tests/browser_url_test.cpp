#include "platform/browser_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/address_space.hpp"

namespace {

using kuv::platform::AddressSpace;
using kuv::platform::browserUrlOrigin;
using kuv::platform::hostSpaceByName;

// Where a page is, from its URL alone: the host a browser would have
// connected to, judged by how it is written.
TEST(BrowserUrl, APageIsPlacedByItsUrlAlone) {
  struct Case {
    std::string url;
    std::optional<std::string> host;  // nothing: does not parse cleanly
    AddressSpace space;
  };
  const auto thisMachine = AddressSpace::thisMachine;
  const auto local = AddressSpace::localNetwork;
  const auto internet = AddressSpace::internet;
  const std::vector<Case> cases{
      // A backslash ends the host, as in a browser: the page is a.example.
      {"http://a.example\\@127.0.0.1/", "a.example", internet},
      {"https://a.example\\\\127.0.0.1/x", "a.example", internet},
      {"HTTP://A.Example\\@10.0.0.1/", "a.example", internet},
      // User information is not the host.
      {"http://127.0.0.1@a.example/", "a.example", internet},
      {"http://user:pass@127.0.0.1:8080/", "127.0.0.1", thisMachine},
      // Address literals in any spelling, by their range.
      {"http://127.0.0.1/", "127.0.0.1", thisMachine},
      {"http://0x7f.1/", "127.0.0.1", thisMachine},
      {"http://2130706433/", "127.0.0.1", thisMachine},
      {"http://0177.0.0.2/", "127.0.0.2", thisMachine},
      {"http://0.0.0.0:8000/", "0.0.0.0", thisMachine},
      {"http://[::1]/", "[::1]", thisMachine},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:127.0.0.1]", thisMachine},
      {"http://192.168.1.1/", "192.168.1.1", local},
      {"http://[fd00::5]/", "[fd00::5]", local},
      {"http://100.64.0.1/", "100.64.0.1", local},
      {"http://203.0.113.5/", "203.0.113.5", internet},
      // Names that are local by how they are written.
      {"http://localhost:3000/", "localhost", thisMachine},
      {"http://app.localhost/", "app.localhost", thisMachine},
      {"http://LOCALHOST./", "localhost.", thisMachine},
      {"http://nas/photos", "nas", local},
      {"http://printer.local/", "printer.local", local},
      {"http://router.lan/", "router.lan", local},
      {"http://box.home.arpa/", "box.home.arpa", local},
      {"http://ci.corp.internal/", "ci.corp.internal", local},
      // Every other name is on the internet, whatever it resolves to.
      {"https://gallery.example/album.html", "gallery.example", internet},
      {"http://localhost.evil.example/", "localhost.evil.example", internet},
      {"http://127.0.0.1.nip.example/", "127.0.0.1.nip.example", internet},
      {"http://local/", "local", local},
      // A file page is on this computer.
      {"file:///home/user/a.html", "", thisMachine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = browserUrlOrigin(c.url);
    ASSERT_TRUE(origin.has_value());
    EXPECT_EQ(origin->host, *c.host);
    EXPECT_EQ(origin->scheme == "file" ? thisMachine : hostSpaceByName(origin->host), c.space);
  }
}

// What does not parse cleanly has no origin, and so counts as the internet.
TEST(BrowserUrl, WhatDoesNotParseCleanlyHasNoOrigin) {
  for (const std::string url :
       {"", "not a url", "http://", "http://127.0.0.1 /", "http://127.0.0.1\t.example/",
        "http://127.0.0.1\r\n/", "//127.0.0.1/", "http://[::1/", "http://a b.example/",
        "http://a.example:99999/", "https:///no-host.png", "http:/127.0.0.1/",
        "http:\\\\\\127.0.0.1/"}) {
    EXPECT_FALSE(browserUrlOrigin(url).has_value()) << url;
  }
}

}  // namespace
