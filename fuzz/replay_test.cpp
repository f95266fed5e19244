// Replays one fuzz target's corpus (seeds and every crasher found) through the
// target itself, built like the rest of the tests. A file that crashes the
// target, breaks one of its properties (an abort) or, in the sanitizer build,
// trips a sanitizer ends this program, and the test fails naming the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(KUV_FUZZ_CORPUS)) {
    if (entry.is_regular_file()) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzCorpus, EveryFileRunsClean) {
  const auto files = corpusFiles();
  ASSERT_FALSE(files.empty()) << "no corpus in " << KUV_FUZZ_CORPUS;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Written before the run, so that a crash leaves the file's name behind.
    std::fprintf(stderr, "replaying %s\n", file.filename().c_str());
    std::fflush(stderr);
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        0)
        << file;
  }
}

}  // namespace
