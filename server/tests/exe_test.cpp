// The built executable, run as a user runs it.
#include "server/tests/support/exe.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

namespace fs = std::filesystem;
using tarvo_test::run_tarvo;

std::string sha256sum(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, out.find(' '));
}

TEST(Executable, VersionHelpAndCommandLineErrors) {
  tarvo_test::TempDir dir("exe");
  auto version = run_tarvo({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarvo 0.1.0\n");

  auto bare = run_tarvo({}, dir.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Usage: tarvo"), std::string::npos);

  for (auto args : {std::vector<std::string>{"start", "--port", "70000"},
                    std::vector<std::string>{"pair", "--validity", "-1"}}) {
    auto r = run_tarvo(args, dir.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(args[2]), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

TEST(Executable, FingerprintCreatesTheIdentityOnce) {
  tarvo_test::TempDir dir("exe");
  auto first = run_tarvo({"--state-dir", "s", "fingerprint"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  std::string fp = sha256sum(dir.path() / "s" / "identity.cert");
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(first.out, "Identita Serveru vytvořena v s\n" + fp + "\n");
  EXPECT_TRUE(first.err.empty());

  auto second = run_tarvo({"fingerprint", "--state-dir", "s"}, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, fp + "\n");

  // Half an identity is refused and left as it is.
  fs::remove(dir.path() / "s" / "identity.key");
  auto broken = run_tarvo({"--state-dir", "s", "fingerprint"}, dir.path());
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: identita je neúplná")) << broken.err;
  EXPECT_FALSE(fs::exists(dir.path() / "s" / "identity.key"));
}

TEST(Executable, StartFailsOnBadSettingsBeforeAnythingIsLogged) {
  tarvo_test::TempDir dir("exe");
  auto bad_config = dir.path() / "bad.json";
  std::FILE* f = std::fopen(bad_config.c_str(), "w");
  std::fputs("{", f);
  std::fclose(f);
  auto r = run_tarvo({"start", "--no-upnp", "--config", bad_config.string()}, dir.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << "nothing is logged before logging is set up";
  EXPECT_TRUE(r.err.starts_with("Error: konfigurace ")) << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << r.err;

  auto missing = run_tarvo({"start", "--no-upnp", "--dir", "nowhere"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
}

}  // namespace
