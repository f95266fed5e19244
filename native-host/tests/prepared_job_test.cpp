/*
 * Checks the strict decoding and normalised encoding of prepared jobs, alone and inside a host
 * envelope. Most tests start from the complete job of fullJob, change one part, decode it and
 * compare the encoded text or the refusal with what is expected. The table in jobCases serves both
 * the job test and the envelope test, so a row added there has to hold for both.
 */
#include "native-host/prepared_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "native-host/host_envelope.hpp"

namespace {

using nlohmann::json;

// Has each optional member filled in, so a case can erase or spoil one of them and leave the rest
// valid. The value is built anew on each call, so changes made by one case do not reach another.
// expectedBytes is 5000000000, which already needs more than 32 bits.
json fullJob() {
  return json::parse(R"({
    "protocolVersion": "kuv-prepared-job-v1", "extensionVersion": "2.4.1", "appVersion": "2.4.1",
    "sessionToken": "s3ss10n", "requestId": "req-1", "kind": "video",
    "pageURL": "https://example.test/watch?v=1", "canonicalURL": "https://example.test/v/1",
    "title": "A title \u00e9\u6f22", "filename": "a.mp4",
    "thumbnailURL": "https://example.test/t.jpg", "qualityLabel": "1080p", "qualityHeight": 1080,
    "container": "mp4", "audioFormat": "aac", "audioBitrate": 128000,
    "sources": [{
      "url": "https://cdn.example.test/a", "headers": {"Range": "bytes=0-", "X-Empty": ""},
      "cookies": [{"name": "sid", "value": "v", "domain": ".example.test", "path": "/",
                   "secure": true, "httpOnly": false, "expirationDate": 1767225600.5}],
      "contentType": "video/mp4", "expectedBytes": 5000000000, "role": "video"}],
    "userAgent": "UA/1.0", "referer": "https://example.test/", "metadata": {"k": "v"}
  })");
}

// Returns a reference into the given job, so writing through it changes that job. It needs a job
// whose sources list still has its first entry.
json& source(json& job) {
  return job["sources"][0];
}
json& cookie(json& job) {
  return job["sources"][0]["cookies"][0];
}

// One change to the full job and its expected outcome. normalised matters only when decodes is
// true, because a refused job is not encoded.
struct JobCase {
  std::string name;
  std::function<void(json&)> change;  // applied to fullJob()
  bool decodes;
  // Applied to fullJob() to get what encoding must produce; unset: the changed input.
  std::function<void(json&)> normalised;
};

// The rows go from accepted to refused input. Integers must fit in a signed 64-bit value:
// 9223372036854775808 is one above INT64_MAX and is refused, while 720.0 has no fraction and is
// read as 720. Types are not converted, so 1 is no boolean and "5" no number.
const std::vector<JobCase>& jobCases() {
  static const std::vector<JobCase> cases = {
      {"full", [](json&) {}, true, nullptr},
      {"emptySources", [](json& j) { j["sources"] = json::array(); }, true, nullptr},
      {"minimal",
       [](json& j) {
         // These are the top-level members a job may lack; the cookie's expirationDate, erased
         // below, is the optional one further down.
         for (const char* key :
              {"thumbnailURL", "qualityLabel", "qualityHeight", "container", "audioFormat",
               "audioBitrate", "userAgent", "referer", "metadata"}) {
           j.erase(key);
         }
         cookie(j).erase("expirationDate");
       },
       true, nullptr},
      {"nullOptionalsVanish",
       [](json& j) {
         // A null in an optional member counts as absent, so encoding leaves the key out instead
         // of writing null back. A null in a required member, as in requiredNull, refuses the job.
         j["qualityHeight"] = nullptr;
         j["metadata"] = nullptr;
         cookie(j)["expirationDate"] = nullptr;
       },
       true,
       [](json& j) {
         j.erase("qualityHeight");
         j.erase("metadata");
         cookie(j).erase("expirationDate");
       }},
      {"unknownMembersVanish",
       [](json& j) {
         // One unknown member at each level: job, source and cookie. They do not stop decoding,
         // but they are gone from the encoded text, so the expected result is the plain full job.
         j["extra"] = {1, 2};
         source(j)["priority"] = "high";
         cookie(j)["sameSite"] = "lax";
       },
       true, [](json&) {}},
      {"emptyTexts",
       [](json& j) {
         j["title"] = "";
         j["sessionToken"] = "";
       },
       true, nullptr},
      {"otherProtocolVersionKept", [](json& j) { j["protocolVersion"] = "kuv-prepared-job-v9"; },
       true, nullptr},
      {"int64Extremes",
       [](json& j) {
         // Both ends of the signed range must survive the round trip, the negative one included,
         // as no range check beyond the type is expected.
         source(j)["expectedBytes"] = INT64_MAX;
         j["audioBitrate"] = INT64_MIN;
       },
       true, nullptr},
      {"integralFloatIsAnInteger", [](json& j) { j["qualityHeight"] = 720.0; }, true,
       [](json& j) { j["qualityHeight"] = 720; }},
      {"integerExpirationDate", [](json& j) { cookie(j)["expirationDate"] = 1767225600; }, true,
       nullptr},
      {"emptyMetadata", [](json& j) { j["metadata"] = json::object(); }, true, nullptr},
      {"cookieWithoutHttpOnly", [](json& j) { cookie(j).erase("httpOnly"); }, false, nullptr},
      {"numericMetadataValue", [](json& j) { j["metadata"]["n"] = 5; }, false, nullptr},
      {"unsignedAboveInt64", [](json& j) { source(j)["expectedBytes"] = 9223372036854775808ULL; },
       false, nullptr},
      {"fractionalInteger", [](json& j) { j["qualityHeight"] = 5.5; }, false, nullptr},
      {"floatBeyondInt64", [](json& j) { source(j)["expectedBytes"] = 1e19; }, false, nullptr},
      {"trueIsNotAnInteger", [](json& j) { j["audioBitrate"] = true; }, false, nullptr},
      {"stringIsNotAnInteger", [](json& j) { source(j)["expectedBytes"] = "5"; }, false, nullptr},
      {"oneIsNotABoolean", [](json& j) { cookie(j)["secure"] = 1; }, false, nullptr},
      {"numberIsNotText", [](json& j) { j["title"] = 5; }, false, nullptr},
      {"stringIsNotANumber", [](json& j) { cookie(j)["expirationDate"] = "soon"; }, false, nullptr},
      {"requiredMissing", [](json& j) { j.erase("filename"); }, false, nullptr},
      {"requiredNull", [](json& j) { j["requestId"] = nullptr; }, false, nullptr},
      {"sourcesMissing", [](json& j) { j.erase("sources"); }, false, nullptr},
      {"sourcesNotAList", [](json& j) { j["sources"] = json::object(); }, false, nullptr},
      {"sourceNotAnObject", [](json& j) { j["sources"].push_back("x"); }, false, nullptr},
      {"headersMissing", [](json& j) { source(j).erase("headers"); }, false, nullptr},
      {"headerValueNotText", [](json& j) { source(j)["headers"]["n"] = 1; }, false, nullptr},
      {"cookiesNotAList", [](json& j) { source(j)["cookies"] = nullptr; }, false, nullptr},
      {"optionalTextWrongType", [](json& j) { j["referer"] = false; }, false, nullptr},
      {"notAnObject", [](json& j) { j = json::array({fullJob()}); }, false, nullptr},
  };
  return cases;
}

TEST(PreparedJob, DecodesStrictlyAndEncodesNormalised) {
  for (const auto& c : jobCases()) {
    SCOPED_TRACE(c.name);
    json input = fullJob();
    c.change(input);
    const auto job = kuv::host::decodePreparedJob(input);
    // Stops the test at the first row with the wrong outcome, so later rows are not run after a
    // failure here.
    ASSERT_EQ(job.has_value(), c.decodes);
    if (!job) {
      continue;
    }
    // Without a normalised change the output must equal the input. With one, the expectation is
    // built from a fresh full job: for nullOptionalsVanish the input holds nulls, and the expected
    // value lacks those keys.
    json expected = input;
    if (c.normalised) {
      expected = fullJob();
      c.normalised(expected);
    }
    const auto text = kuv::host::encodePreparedJob(*job);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(json::parse(*text), expected);
    // Parsing and dumping again gives the text without white space and with sorted keys, so this
    // comparison fixes the member order as well as the spacing.
    EXPECT_EQ(*text, json::parse(*text).dump()) << "not compact";
  }
}

// Integers are read from the text, not through a double: every digit survives.
TEST(PreparedJob, KeepsSixtyFourBitIntegersExact) {
  json input = fullJob();
  // The nearest doubles are 9007199254740992 and 9007199254740994, so a detour through a double
  // would change the last digit.
  source(input)["expectedBytes"] = 9007199254740993LL;  // 2^53 + 1
  const auto job = kuv::host::decodePreparedJob(input);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(job->sources[0].expectedBytes, 9007199254740993LL);
  const auto text = kuv::host::encodePreparedJob(*job);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find(R"("expectedBytes":9007199254740993)"), std::string::npos);
}

// Values compare equal across forms (1767225600 == 1767225600.0), so the
// form is checked in the text itself: readers of the job may take the member
// as an integer.
TEST(PreparedJob, WritesWholeNumbersWithoutAFraction) {
  // Pairs of the number as given and the text expected back. Whole values lose the fraction or
  // exponent, so 1.7672256e9 becomes 1767225600, while others keep a short form that reads back to
  // the same double.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"1767225600", "1767225600"},
      {"1767225600.0", "1767225600"},
      {"1.7672256e9", "1767225600"},
      {"-5", "-5"},
      {"0", "0"},
      {"1767225600.5", "1767225600.5"},
      {"0.1", "0.1"},
      {"-2.25", "-2.25"},
      {"1e-7", "1e-07"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const auto& [given, written] : forms) {
    SCOPED_TRACE(given);
    json input = fullJob();
    cookie(input)["expirationDate"] = json::parse(given);
    const auto job = kuv::host::decodePreparedJob(input);
    ASSERT_TRUE(job.has_value());
    const auto text = kuv::host::encodePreparedJob(*job);
    ASSERT_TRUE(text.has_value());
    const std::string key = R"("expirationDate":)";
    const auto at = text->find(key);
    ASSERT_NE(at, std::string::npos);
    // The number ends at the next comma or closing brace, whichever comes first, so the check does
    // not depend on expirationDate being followed by another member.
    const auto end = text->find_first_of(",}", at);
    EXPECT_EQ(text->substr(at + key.size(), end - at - key.size()), written);
  }
}

TEST(PreparedJob, RefusesToEncodeWhatJsonCannotHold) {
  auto job = kuv::host::decodePreparedJob(fullJob());
  ASSERT_TRUE(job.has_value());
  // JSON has no infinity, so the value is set on the decoded struct, and encoding must give
  // nullopt rather than a text with a changed value.
  job->sources[0].cookies[0].expirationDate = std::numeric_limits<double>::infinity();
  EXPECT_EQ(kuv::host::encodePreparedJob(*job), std::nullopt);
}

// The job travels inside a host message; a bad job spoils the whole message.
TEST(HostEnvelope, DecodesEveryMemberAndTheJob) {
  // The "ignored" member is unknown to the envelope and must not stop decoding.
  json message = {{"type", "prepared-job"}, {"action", "x"},       {"extensionVersion", "2.4.1"},
                  {"protocolVersion", "p"}, {"path", "/status"},   {"method", "post"},
                  {"bodyJSON", "{}"},       {"allowLaunch", true}, {"forceInternal", false},
                  {"requestId", "r-9"},     {"job", fullJob()},    {"ignored", {1, 2}}};
  const auto envelope = kuv::host::decodeHostEnvelope(message.dump());
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->type, "prepared-job");
  EXPECT_EQ(envelope->action, "x");
  EXPECT_EQ(envelope->extensionVersion, "2.4.1");
  EXPECT_EQ(envelope->protocolVersion, "p");
  EXPECT_EQ(envelope->path, "/status");
  EXPECT_EQ(envelope->method, "post");
  EXPECT_EQ(envelope->bodyJSON, "{}");
  EXPECT_EQ(envelope->allowLaunch, true);
  EXPECT_EQ(envelope->forceInternal, false);
  EXPECT_EQ(envelope->requestId, "r-9");
  ASSERT_TRUE(envelope->job.has_value());
  EXPECT_EQ(json::parse(*kuv::host::encodePreparedJob(*envelope->job)), fullJob());

  for (const auto& c : jobCases()) {
    SCOPED_TRACE(c.name);
    json job = fullJob();
    c.change(job);
    // Only the job changes between rows, so a refused envelope can be put down to the job inside
    // it.
    message["job"] = job;
    EXPECT_EQ(kuv::host::decodeHostEnvelope(message.dump()).has_value(), c.decodes);
  }

  // Null reads as absent here too, and no member is required: the envelope decodes with both
  // fields empty.
  const auto empty = kuv::host::decodeHostEnvelope(R"({"job":null,"allowLaunch":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->job.has_value());
  EXPECT_FALSE(empty->allowLaunch.has_value());
}

}  // namespace
