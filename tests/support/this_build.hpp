#pragma once

// What differs between the builds of one source tree: where the build is, how
// long its soaks run and whether its programs carry the sanitizers. These are
// defined in the one unit that every build compiles for itself
// (this_build/this_build.cpp); the rest of the test code is compiled alike in
// every build, so the sanitizer build can link the normal build's.

#include <filesystem>
#include <string_view>

namespace kuv::test {

// An absolute path in this build's tree: the build folder itself when
// `relative` is empty.
[[nodiscard]] std::filesystem::path buildPath(std::string_view relative = {});

// Absolute path of a program built into this build's bin folder.
[[nodiscard]] std::filesystem::path binaryPath(std::string_view name);

// The number of rounds a soak or a storm runs out of `full`; at least one. The
// normal build runs each at its full length; the sanitizer build, several
// times slower per step, runs a share of it, so that both builds together stay
// within the time CI has.
[[nodiscard]] int soakRounds(int full);

// Whether the programs and libraries under test carry AddressSanitizer and
// UndefinedBehaviorSanitizer, whose shadow memory and quarantine make
// resident memory say nothing about what a program holds.
[[nodiscard]] bool sanitizedBuild();

}  // namespace kuv::test
