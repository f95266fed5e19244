#include "platform/closest_name.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ClosestName, FindsTheNameASlipWasMeantToBe) {
  const std::vector<std::string> options{"--list", "--check", "--uninstall", "--browser",
                                         "--grant"};
  const struct {
    std::string typed;
    std::optional<std::string> meant;
  } cases[] = {
      {"--chek", "--check"},       // one left out
      {"--brwoser", "--browser"},  // two swapped
      {"--lisst", "--list"},       // one too many
      {"--grent", "--grant"},      // one changed
      {"--uninstal", "--uninstall"},
      {"--list", std::nullopt},    // not a slip: the name itself
      {"--system", std::nullopt},  // too far from each
      {"-x", std::nullopt},        // short: one edit is too many
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kuv::platform::closestName(c.typed, options), c.meant) << c.typed;
  }
  // On a tie the first known name.
  EXPECT_EQ(kuv::platform::closestName("abcd", {"abce", "abcf"}), "abce");
  EXPECT_EQ(kuv::platform::closestName("abc", {}), std::nullopt);
}

}  // namespace
