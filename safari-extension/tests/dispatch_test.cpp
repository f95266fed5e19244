// How requests reach their handlers: the host program as a browser drives
// it, and the request context as the handler library sees it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "safari-extension/extension_context.hpp"
#include "safari-extension/safari_web_extension_handler.hpp"
#include "safari-extension/tests/extension_harness.hpp"

namespace {

using kuv::extension::ExtensionContext;
using kuv::extension::ExtensionItem;
using kuv::extension::ExtensionServices;
using kuv::extension::ForeignItem;
using kuv::extension::InputItem;
using kuv::extension::SafariWebExtensionHandler;
using nlohmann::json;

class Dispatch : public kuv::test::ExtensionSandbox {};

const json kInvalid = {{"ok", false}, {"error", "Invalid Safari native message."}};

json unsupported(const std::string& action) {
  return {{"ok", false}, {"error", "Unsupported Safari native action: " + action}};
}

TEST_F(Dispatch, EveryMessageGetsItsOneReplyInOrder) {
  struct Case {
    std::string body;
    json reply;
  };
  const std::vector<Case> cases = {
      {"{}", unsupported("")},
      {R"({"action":5})", unsupported("")},
      {R"({"action":null})", unsupported("")},
      {R"({"action":"KUV-SAFARI-ZIP-BEGIN"})", unsupported("KUV-SAFARI-ZIP-BEGIN")},
      {R"({"action":"kuv-safari-zip-begin "})", unsupported("kuv-safari-zip-begin ")},
      {R"({"action":"no-such-action"})", unsupported("no-such-action")},
      {R"([{"action":"kuv-safari-zip-abort"}])", kInvalid},
      {R"("kuv-safari-zip-abort")", kInvalid},
      {"42", kInvalid},
      {"null", kInvalid},
      {"not json", kInvalid},
      {R"({"action":"kuv-safari-zip-abort")", kInvalid},
      {"{\"action\":\"\xff\xfe\"}", kInvalid},  // not UTF-8
      {R"({"action":"kuv-safari-zip-begin"})", failure("Invalid ZIP transfer ID.")},
      {R"({"action":"kuv-safari-zip-chunk","transferId":"t"})", failure("Invalid ZIP chunk.")},
      {R"({"action":"kuv-safari-zip-finish"})", failure("Invalid ZIP transfer ID.")},
      {R"({"action":"kuv-safari-zip-abort"})", json{{"ok", true}}},
      // The first message that needs the network moves the connection to the
      // program with the HTTP client; everything after it is answered there.
      {R"({"action":"kuv-safari-download-image"})", failure("Invalid image URL.")},
      {R"({"action":"kuv-safari-download-image","url":"ftp://127.0.0.1/a.png"})",
       failure("Invalid image URL.")},
      {R"({"action":"kuv-safari-zip-abort","transferId":"x"})", json{{"ok", true}}},
      {"{}", unsupported("")},
      {"not json", kInvalid},
  };
  auto host = startHost();
  for (const auto& c : cases) {
    EXPECT_EQ(exchangeRaw(*host, c.body), c.reply) << c.body;
  }
  expectCleanEnd(*host);
}

TEST_F(Dispatch, ABurstOfMessagesIsAnsweredInOrder) {
  auto host = startHost();
  std::string burst;
  for (int i = 0; i < 50; ++i) {
    burst += kuv::test::frame(json{{"action", "a" + std::to_string(i)}}.dump());
  }
  ASSERT_TRUE(host->writeStdin(burst));
  for (int i = 0; i < 50; ++i) {
    const auto reply = kuv::test::readFrame(*host, std::chrono::seconds(20));
    ASSERT_TRUE(reply);
    EXPECT_EQ(json::parse(*reply), unsupported("a" + std::to_string(i)));
  }
  expectCleanEnd(*host);
}

TEST_F(Dispatch, FramesThatAreNoMessagesEndTheProgram) {
  const std::vector<std::string> endings = {
      std::string("\0\0\0\0", 4),                           // length 0
      std::string("\x01\x00\x40\x00", 4) + "{}",            // 4 MiB + 1
      std::string("\x10\x00\x00\x00", 4) + R"({"action")",  // input ends mid-body
      std::string("\x02\x00", 2),                           // input ends mid-length
  };
  for (const auto& ending : endings) {
    auto host = startHost();
    EXPECT_EQ(exchange(*host, json{{"action", "x"}}), unsupported("x"));
    ASSERT_TRUE(host->writeStdin(ending));
    host->closeStdin();
    EXPECT_EQ(host->readAllStdout(std::chrono::seconds(20)), "");
    EXPECT_EQ(host->wait(std::chrono::seconds(20)), std::optional<int>(0));
  }
}

TEST(DispatchContext, OnlyTheFirstItemWithAStringKeyedMessageCounts) {
  const ExtensionServices services;
  const json message = {{"action", "kuv-safari-zip-abort"}};
  struct Case {
    const char* name;
    std::vector<InputItem> items;
    json reply;
  };
  const json ok = {{"ok", true}};
  std::vector<Case> cases;
  cases.push_back({"no item", {}, kInvalid});
  cases.push_back(
      {"foreign first item", {ForeignItem{}, kuv::extension::messageItems(message)[0]}, kInvalid});
  cases.push_back({"no user-info map, message in a later item",
                   {ExtensionItem{}, kuv::extension::messageItems(message)[0]},
                   kInvalid});
  cases.push_back(
      {"user-info map that is not string-keyed", {ExtensionItem{json::array()}}, kInvalid});
  cases.push_back({"no message key", {ExtensionItem{json{{"other", message}}}}, kInvalid});
  cases.push_back({"message not a map", {ExtensionItem{json{{"message", "text"}}}}, kInvalid});
  cases.push_back({"message", kuv::extension::messageItems(message), ok});
  for (auto& c : cases) {
    const kuv::test::RecordedRequest request(std::move(c.items));
    std::make_shared<SafariWebExtensionHandler>(services)->beginRequest(request.context);
    EXPECT_EQ(request.completions->load(), 1) << c.name;
    EXPECT_EQ(*request.reply, c.reply) << c.name;
  }
}

TEST(DispatchContext, ARequestIsCompletedOnlyOnce) {
  const kuv::test::RecordedRequest request(json::object());
  SafariWebExtensionHandler::reply(*request.context, {{"ok", true}});
  SafariWebExtensionHandler::reply(*request.context, {{"ok", false}});
  EXPECT_FALSE(request.context->completeRequestReturningItems({}));
  EXPECT_EQ(request.completions->load(), 1);
  EXPECT_EQ(*request.reply, json({{"ok", true}}));
}

}  // namespace
