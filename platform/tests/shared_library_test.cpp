#include "platform/shared_library.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/this_build.hpp"

namespace kuv::platform {
namespace {

const std::string kPlugin = kuv::test::buildPath("tests/kuv-test-plugin.so").string();

// Whether the process has the plug-in loaded; asking never loads it.
bool pluginLoaded() {
  void* handle = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

TEST(SharedLibrary, ResolvesFunctionsAndClosesWithItsLastOwner) {
  ASSERT_FALSE(pluginLoaded());
  {
    std::string error;
    auto library = SharedLibrary::open(kPlugin.c_str(), error);
    ASSERT_TRUE(library) << error;
    EXPECT_TRUE(pluginLoaded());

    int (*answer)() = nullptr;
    ASSERT_TRUE(library->resolve("kuv_plugin_answer", answer)) << library->error();
    EXPECT_EQ(answer(), 42);

    int (*missing)() = nullptr;
    EXPECT_FALSE(library->resolve("kuv_plugin_missing", missing));
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(library->error().find("kuv_plugin_missing"), std::string::npos) << library->error();

    // Moving hands the one handle on. The moved-from library closes nothing
    // and finds nothing, not even what the program itself has (malloc).
    SharedLibrary moved = std::move(*library);
    void* (*notThere)(std::size_t) = nullptr;
    EXPECT_FALSE(library->resolve("malloc", notThere));
    EXPECT_EQ(notThere, nullptr);
    library.reset();
    EXPECT_TRUE(pluginLoaded());
    answer = nullptr;
    ASSERT_TRUE(moved.resolve("kuv_plugin_answer", answer)) << moved.error();
    EXPECT_EQ(answer(), 42);
  }
  EXPECT_FALSE(pluginLoaded());
}

TEST(SharedLibrary, AMissingLibraryIsNamedInTheError) {
  std::string error;
  EXPECT_FALSE(SharedLibrary::open("libkuv-no-such-library.so.9", error));
  EXPECT_NE(error.find("libkuv-no-such-library.so.9"), std::string::npos) << error;
}

}  // namespace
}  // namespace kuv::platform
