#pragma once

// The tree and the build directory the tests and benchmarks find their
// fixtures and programs in. An object of each build of its own defines them,
// so that no other object depends on the clone's path and a compiler cache
// shares those between clones. Included into every test and benchmark.
namespace tarvo::test {
extern const char* const source_dir;
extern const char* const binary_dir;
}  // namespace tarvo::test

#define TARVO_SOURCE_DIR (::tarvo::test::source_dir)
#define TARVO_BINARY_DIR (::tarvo::test::binary_dir)
