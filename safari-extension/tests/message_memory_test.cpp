// What a message costs to read: a body that is no JSON object is refused
// before anything is built from it, and what lies inside a member's list or
// map is not kept, so a few bytes of JSON never become a hundred bytes of
// memory each.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "safari-extension/message_record.hpp"
#include "safari-extension/tests/extension_harness.hpp"
#include "support/test_data.hpp"

namespace {

using nlohmann::json;

TEST(MessageRecord, OnlyObjectsAreMessagesAndMembersKeepNoInnerValues) {
  struct Case {
    std::string body;
    std::optional<json> record;
  };
  const Case cases[] = {
      {"[]", std::nullopt},
      {" [{\"action\":\"wake\"}]", std::nullopt},
      {"\"wake\"", std::nullopt},
      {"12", std::nullopt},
      {"null", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{\"a\":[1,}", std::nullopt},
      {"{}", json::object()},
      {"\xEF\xBB\xBF \r\n\t{\"action\":\"wake\"}", json({{"action", "wake"}})},
      {R"({"action":"x","offset":5000000000,"totalBytes":123456789012345678901234567890,)"
       R"("sound":true,"url":null})",
       json({{"action", "x"},
             {"offset", 5000000000},
             {"totalBytes", 123456789012345678901234567890.0},
             {"sound", true},
             {"url", nullptr}})},
      {R"({"action":"x","data":[1,{"a":2},[3]],"title":{"k":"v","m":{}},"path":[]})",
       json({{"action", "x"},
             {"data", json::array()},
             {"title", json::object()},
             {"path", json::array()}})},
      // Inner values are still checked: a body that is no JSON stays refused.
      {R"({"action":"x","data":[1,2,}]})", std::nullopt},
      {R"({"action":"x","offset":1,"offset":2})", json({{"action", "x"}, {"offset", 2}})},
      // Members that no action reads are not kept, whatever they hold; they
      // must still be JSON.
      {R"({"action":"wake","n":5,"extra":{"a":[1]},"Action":"y","actions":"z"})",
       json({{"action", "wake"}})},
      {R"({"n":5,"m":"x"})", json::object()},
      {R"({"action":"x","n":[1,}]})", std::nullopt},
      {R"({"action":"x","n":tru})", std::nullopt},
  };
  kuv::extension::MessageRecordParser fast;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(kuv::extension::parseSmallMessage(c.body), c.record);
    EXPECT_EQ(fast.parse(c.body), c.record);
  }
}

// The highest resident memory the process has had, in bytes.
std::optional<std::int64_t> peakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      std::int64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return std::nullopt;
}

class MessageMemory : public kuv::test::ExtensionSandbox {
 protected:
  // A chunk message of about `bodyBytes` for an unknown transfer, with random
  // data from `seed`.
  static std::string archiveChunk(std::size_t bodyBytes, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    return json({{"action", "kuv-safari-zip-chunk"},
                 {"transferId", "unknown"},
                 {"data",
                  kuv::test::base64Encode(kuv::test::randomBytes(bodyBytes / 4 * 3 - 96, random))}})
        .dump();
  }

  // The reply to one body and the host's peak memory right after it.
  std::pair<json, std::int64_t> answerAlone(const std::string& body) const {
    auto host = startHost();
    const json reply = exchangeRaw(*host, body);
    const auto peak = peakResident(host->pid());
    expectCleanEnd(*host);
    return {reply, peak.value_or(-1)};
  }
};

// 4 MiB of "{}," inside a list, alone or as a member, against a 4 MiB
// archive chunk read by the same program: neither may cost memory out of
// proportion to the chunk, which the program must read anyway.
TEST_F(MessageMemory, StructureCostsNoMoreThanAnArchiveChunkOfItsSize) {
  constexpr std::size_t kBodyBytes = 4 * 1024 * 1024 - 64;
  const std::string chunk = archiveChunk(kBodyBytes, 9);
  const auto filled = [&](const std::string& head, const std::string& tail) {
    std::string body = head;
    while (body.size() + 3 + tail.size() < kBodyBytes) {
      body += "{},";
    }
    return body + "{}" + tail;
  };
  const std::string list = filled("[", "]");
  const std::string member = filled(R"({"action":"kuv-safari-nothing","pad":[)", "]}");

  const auto [chunkReply, chunkPeak] = answerAlone(chunk);
  EXPECT_EQ(chunkReply.value("ok", true), false);
  const auto [listReply, listPeak] = answerAlone(list);
  EXPECT_EQ(listReply, failure("Invalid Safari native message."));
  const auto [memberReply, memberPeak] = answerAlone(member);
  EXPECT_EQ(memberReply, failure("Unsupported Safari native action: kuv-safari-nothing"));

  ASSERT_GT(chunkPeak, 0);
  std::cout << "peak memory: chunk " << chunkPeak / 1024 << " KiB, list " << listPeak / 1024
            << " KiB, member " << memberPeak / 1024 << " KiB\n";
  EXPECT_LT(listPeak, 2 * chunkPeak);
  EXPECT_LT(memberPeak, 3 * chunkPeak);
}

// Hundreds of thousands of short top-level members in 4 MiB: the members no
// action reads are not kept, so the body costs no more than an archive chunk
// of its size (each kept member cost about a hundred bytes: 20 times the
// body).
TEST_F(MessageMemory, ManyTopLevelMembersCostNoMoreThanAnArchiveChunkOfTheirSize) {
  constexpr std::size_t kBodyBytes = 4 * 1024 * 1024 - 64;
  const std::string chunk = archiveChunk(kBodyBytes, 11);
  std::string members = R"({"action":"kuv-safari-nothing")";
  std::size_t count = 0;
  while (members.size() + 24 < kBodyBytes) {
    members += ",\"m" + std::to_string(count++) + "\":0";
  }
  members += "}";

  const auto [chunkReply, chunkPeak] = answerAlone(chunk);
  EXPECT_EQ(chunkReply.value("ok", true), false);
  const auto [membersReply, membersPeak] = answerAlone(members);
  EXPECT_EQ(membersReply, failure("Unsupported Safari native action: kuv-safari-nothing"));

  ASSERT_GT(chunkPeak, 0);
  std::cout << "peak memory: chunk " << chunkPeak / 1024 << " KiB, " << count << " members "
            << membersPeak / 1024 << " KiB, body " << members.size() / 1024 << " KiB ("
            << static_cast<double>(membersPeak) / static_cast<double>(members.size())
            << " times)\n";
  EXPECT_LT(membersPeak, chunkPeak + chunkPeak / 4);
}

}  // namespace
