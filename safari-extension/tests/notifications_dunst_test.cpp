// Notifications shown by a notification server that desktops really run:
// Debian's dunst under Xvfb on a private session bus, with what it drew read
// back from its history (dunstctl). Its settings decide which capabilities it
// announces (body markup or not), and what a page writes (`<b>`, `&`, a link)
// must show as typed in every one of them. The recording stand-in
// (notifications_test) keeps the fault cases that a real server cannot be
// made to show.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "safari-extension/tests/notification_bus.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using kuv::test::kDisabledText;
using kuv::test::kNotifyAction;
using nlohmann::json;

// The text a Pango markup string shows: its tags gone, its entities read.
std::string shownText(const std::string& markup) {
  std::string plain;
  for (std::size_t i = 0; i < markup.size(); ++i) {
    if (markup[i] == '<') {
      const auto end = markup.find('>', i);
      if (end == std::string::npos) {
        plain += markup.substr(i);
        break;
      }
      i = end;
      continue;
    }
    plain += markup[i];
  }
  std::string out;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, character] :
         {std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'}, std::pair{"&amp;", '&'},
          std::pair{"&quot;", '"'}, std::pair{"&apos;", '\''}}) {
      const std::string_view name(entity);
      if (plain.compare(i, name.size(), name) == 0) {
        out += character;
        i += name.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out += plain[i];
    }
  }
  return out;
}

class NotificationsOnDunst : public kuv::test::NotificationBusSandbox {
 protected:
  // dunst on the bus at `address`, drawing on `display`, with `config`;
  // nothing (and a test failure) when it does not take the service name.
  std::unique_ptr<kuv::test::Subprocess> startDunst(const std::string& address,
                                                    const std::string& display,
                                                    const std::filesystem::path& config) {
    kuv::test::SpawnOptions options;
    options.program = "/usr/bin/dunst";
    options.args = {"-conf", config.string()};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                   {"DISPLAY", display},
                   {"XDG_RUNTIME_DIR", runtimeDir().string()},
                   {"HOME", home().string()}};
    options.unsetEnv = {"WAYLAND_DISPLAY"};
    auto dunst = kuv::test::Subprocess::spawn(options);
    if (!dunst) {
      ADD_FAILURE() << "dunst cannot start: scripts/install-deps.sh installs it";
      return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (dunstctl(address, {"is-paused"})) {
        return dunst;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "dunst did not take the notification service: " << dunst->stderrText();
    return nullptr;
  }

  // What `dunstctl args...` printed, when it ended with status 0.
  static std::optional<std::string> dunstctl(const std::string& address,
                                             const std::vector<std::string>& args) {
    kuv::test::SpawnOptions options;
    options.program = "/usr/bin/dunstctl";
    options.args = args;
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    const auto done = kuv::test::runToExit(options, 30s);
    if (done.status != 0) {
      return std::nullopt;
    }
    return done.out;
  }

  // The notifications in dunst's history (those it has closed), newest
  // first, each as a map of its fields' values.
  static std::vector<json> history(const std::string& address) {
    std::vector<json> entries;
    const auto out = dunstctl(address, {"history"});
    if (!out) {
      return entries;
    }
    const json parsed = json::parse(*out, nullptr, false);
    if (!parsed.is_object() || !parsed["data"].is_array() || parsed["data"].empty()) {
      return entries;
    }
    for (const auto& entry : parsed["data"][0]) {
      json fields = json::object();
      for (const auto& [key, value] : entry.items()) {
        fields[key] = value.value("data", json());
      }
      entries.push_back(fields);
    }
    return entries;
  }
};

TEST_F(NotificationsOnDunst, WhatAPageWritesShowsAsTypedAndAStoppedServerIsDisabled) {
  const auto address = startBus();
  ASSERT_TRUE(address);
  const auto x = kuv::test::XvfbServer::start();
  ASSERT_TRUE(x) << kuv::test::kXvfbMissing;

  struct Setting {
    const char* what;
    std::string config;  // empty: the system's own dunstrc
    bool bodyMarkup;     // whether dunst announces "body-markup" with it
  };
  const Setting settings[] = {
      {"the system's dunstrc (full markup)", "", true},
      {"markup stripped", "[global]\n    markup = strip\n", true},
      {"no markup", "[global]\n    markup = no\n", false},
  };
  const std::string title = "<b>Gallery</b> & \"friends\"";
  const std::string body =
      "<b>3</b> files & 1 <i>folder</i> from <a href=\"https://x.example/\">x.example</a> &amp;";
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.what);
    std::filesystem::path config = "/etc/xdg/dunst/dunstrc";
    if (!setting.config.empty()) {
      config = root() / "dunstrc";
      writeFile(config, setting.config);
    }
    auto dunst = startDunst(*address, x->display(), config);
    ASSERT_TRUE(dunst);
    auto host = startHostOnBus(address);
    EXPECT_EQ(exchange(*host, {{"action", kNotifyAction}, {"title", title}, {"message", body}}),
              json({{"ok", true}}));
    expectCleanEnd(*host);

    // Closed notifications go into the history, which says what was drawn.
    std::vector<json> shown;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (shown.empty() && std::chrono::steady_clock::now() < deadline) {
      (void)dunstctl(*address, {"close-all"});
      shown = history(*address);
      if (shown.empty()) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_EQ(shown.size(), 1U);
    const json& entry = shown.front();
    SCOPED_TRACE(entry.dump());
    EXPECT_EQ(entry.value("appname", ""), "KUV");
    EXPECT_EQ(entry.value("summary", ""), title);
    // The body as it reached the server: escaped where the server reads
    // markup, as typed where it does not.
    EXPECT_EQ(entry.value("body", ""),
              setting.bodyMarkup
                  ? "&lt;b&gt;3&lt;/b&gt; files &amp; 1 &lt;i&gt;folder&lt;/i&gt; from &lt;a "
                    "href=\"https://x.example/\"&gt;x.example&lt;/a&gt; &amp;amp;"
                  : body);
    // What dunst drew: title and body, each as typed.
    const std::string message = entry.value("message", "");
    EXPECT_EQ(shownText(message), title + "\n" + body) << message;

    dunst->sendSignal(SIGTERM);
    EXPECT_TRUE(dunst->wait(20s).has_value());
    dunst.reset();
  }

  // With the server stopped, nothing on the bus shows notifications.
  auto host = startHostOnBus(address);
  EXPECT_EQ(exchange(*host, {{"action", kNotifyAction}, {"title", "after"}}),
            failure(kDisabledText));
  expectCleanEnd(*host);
}

}  // namespace
