/*
 * Checks how the bundled skill texts get into a working directory and how files already there are
 * judged. state() compares each file with its bundled text, and install() acts on the outcome: it
 * writes what is missing or outdated, keeps what was edited unless overwriting is asked for, and
 * refuses symbolic links. The tests follow this through the files on disk, the returned states and
 * the captured log. One order holds throughout, so index 2 is tarvo-criteria in bundled(),
 * state(), install() and kNames alike.
 */
#include "server/src/skills.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using server::skills::SkillFileState;
using S = SkillFileState;

using tarvo_test::TempDir;

using tarvo_test::read;

using tarvo_test::write;

// Keeps the order of state(), which lets the tests compare or index the result by the position of
// a skill.
std::vector<S> states(const fs::path& dir) {
  std::vector<S> out;
  for (auto& s : server::skills::state(dir)) out.push_back(s.state);
  return out;
}

// Lines count from 1 and come without their newline, so they can be compared whole.
std::string line(std::string_view text, int n) {
  std::istringstream in{std::string(text)};
  std::string l;
  for (int i = 0; i < n; ++i) std::getline(in, l);
  return l;
}

const std::string_view kNames[] = {"tarvo-test-docs", "tarvo-test-results", "tarvo-criteria", "tarvo-explanations"};

TEST(Skills, BundledTextsHaveTheirFrame) {
  auto b = server::skills::bundled();
  ASSERT_EQ(b.size(), 4u);
  // These numbers are repeated in the install test, and the test of other versions searches for
  // marker 3 in tarvo-criteria. Raising the version of a text means changing all of them together.
  const char* versions[] = {"1", "1", "3", "5"};
  const char* headings[] = {"# Dokumentace testů", "# Výsledky běhů testů", "# Kritéria pokrytí v projektu",
                            "# Vysvětlování"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(b[i].name, kNames[i]);
    EXPECT_EQ(line(b[i].text, 1), "---");
    EXPECT_EQ(line(b[i].text, 2), fmt::format("name: {}", kNames[i]));
    EXPECT_TRUE(line(b[i].text, 3).starts_with("description: "));
    EXPECT_EQ(line(b[i].text, 4), "---");
    EXPECT_EQ(line(b[i].text, 5), fmt::format("<!-- tarvo-skill-verze: {} -->", versions[i]));
    // The newlines on both sides make the heading a line of its own; a deeper heading or a longer
    // one with the same start would not match.
    EXPECT_NE(b[i].text.find(fmt::format("\n{}\n", headings[i])), std::string_view::npos) << kNames[i];
    EXPECT_EQ(server::skills::version(b[i].text), versions[i]);
  }
}

TEST(Skills, InstallIntoEmptyDirectoryWritesAllFourThenCurrent) {
  TempDir t;
  EXPECT_EQ(states(t.path()), (std::vector<S>{S::Missing, S::Missing, S::Missing, S::Missing}));
  tarvo_test::LogCapture log;
  auto r = server::skills::install(t.path(), false);
  ASSERT_TRUE(r.ok()) << r.error().full();
  const char* markers[] = {"1", "1", "3", "5"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Spelled out by hand instead of through skill_path, so that the layout on disk is itself
    // under test.
    auto path = t.path() / ".claude/skills" / std::string(kNames[i]) / "SKILL.md";
    EXPECT_EQ(line(read(path), 5), fmt::format("<!-- tarvo-skill-verze: {} -->", markers[i]));
    EXPECT_EQ((*r)[i].name, kNames[i]);
    EXPECT_EQ((*r)[i].version, markers[i]);
    EXPECT_EQ((*r)[i].state, S::Current);
    EXPECT_TRUE(log.contains(fmt::format("info skills: zapsán {}", path.string())));
  }
  EXPECT_EQ(log.count("skills: zapsán"), 4u);
  // Current files are left alone on the next install.
  auto again = server::skills::install(t.path(), false);
  ASSERT_TRUE(again.ok());
  // The capture is still running, so a second round of writing would have brought the count to 8.
  EXPECT_EQ(log.count("skills: zapsán"), 4u);
}

TEST(Skills, EditedBodyIsChangedAndKeptUnlessOverwriteIsAsked) {
  TempDir t;
  ASSERT_TRUE(server::skills::install(t.path(), false).ok());
  auto path = server::skills::skill_path(t.path(), "tarvo-criteria");
  // The marker line stays as it was. The version therefore equals the bundled one while the text
  // differs, which makes the file Changed and not Outdated.
  std::string edited = read(path) + "\nMoje poznámka.\n";
  write(path, edited);
  EXPECT_EQ(states(t.path()), (std::vector<S>{S::Current, S::Current, S::Changed, S::Current}));

  tarvo_test::LogCapture log;
  // Keeping an edited file is a success, not an error; only the log tells that it was passed over.
  ASSERT_TRUE(server::skills::install(t.path(), false).ok());
  EXPECT_EQ(read(path), edited);
  EXPECT_TRUE(log.contains("info skills: tarvo-criteria je ručně změněný, nechávám být"));

  auto r = server::skills::install(t.path(), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(read(path), server::skills::bundled()[2].text);
  EXPECT_EQ((*r)[2].state, S::Current);
}

TEST(Skills, OtherVersionsAreOutdatedAndReplaced) {
  TempDir t;
  auto builtin = std::string(server::skills::bundled()[2].text);  // version 3
  // 29 is the length in bytes of the marker being replaced. If the bundled version were no longer
  // 3, find would give npos and replace would throw.
  auto with_marker = [&](std::string marker) {
    auto s = builtin;
    s.replace(s.find("<!-- tarvo-skill-verze: 3 -->"), 29, marker);
    return s;
  };
  // Versions are compared for equality and not for order, so the newer 4 is replaced just like the
  // older 2. A file with no marker is treated the same way.
  for (auto text : {with_marker("<!-- tarvo-skill-verze: 2 -->"), with_marker("<!-- tarvo-skill-verze: 4 -->"),
                    with_marker("")}) {
    auto path = server::skills::skill_path(t.path(), "tarvo-criteria");
    write(path, text);
    EXPECT_EQ(states(t.path())[2], S::Outdated);
    ASSERT_TRUE(server::skills::install(t.path(), false).ok());
    EXPECT_EQ(read(path), builtin);
  }
}

TEST(Skills, VersionMarkerForms) {
  // The value ends at the first "-->" and loses the spaces and tabs around it. The first marker
  // decides even when it is empty, so the 7 in the fourth case is never reached. No marker at all
  // gives the same empty version.
  struct Case {
    std::string text;
    std::string version;
  } cases[] = {
      {"<!-- tarvo-skill-verze: 5-->", "5"},
      {"a\n  <!-- tarvo-skill-verze:   5 \t -->  \r\nb", "5"},
      {"<!-- tarvo-skill-verze:5 -->-->", "5"},
      {"<!-- tarvo-skill-verze: -->\n<!-- tarvo-skill-verze: 7 -->", ""},
      {"žádná značka", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(server::skills::version(c.text), c.version) << c.text;
}

TEST(Skills, FileStateTable) {
  // The version is judged before the rest of the text: the file with marker 2 differs from this
  // one in nothing else and is Outdated, while the same marker with another text is Changed.
  std::string builtin = "x\n<!-- tarvo-skill-verze: 3 -->\ntext\n";
  struct Case {
    std::optional<std::string> file;
    S state;
  } cases[] = {
      {std::nullopt, S::Missing},
      {std::string("\xff\xfe neplatné"), S::Missing},
      {builtin, S::Current},
      {"x\n<!-- tarvo-skill-verze: 3 -->\njiný text\n", S::Changed},
      {"x\n<!-- tarvo-skill-verze: 2 -->\ntext\n", S::Outdated},
      {"bez značky", S::Outdated},
  };
  for (auto& c : cases) EXPECT_EQ(server::skills::file_state(builtin, c.file), c.state);
}

TEST(Skills, InvalidUtf8FileCountsAsMissingAndIsReplaced) {
  TempDir t;
  auto path = server::skills::skill_path(t.path(), "tarvo-test-docs");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and cannot continue it.
  write(path, "\xc3\x28 rozbité");
  EXPECT_EQ(states(t.path())[0], S::Missing);
  // Overwriting is not asked for here: counting as Missing is enough for the file to be replaced.
  ASSERT_TRUE(server::skills::install(t.path(), false).ok());
  EXPECT_EQ(read(path), server::skills::bundled()[0].text);
}

TEST(Skills, SkillsBeingAFileFailsBeforeWritingAnything) {
  TempDir t;
  write(t.path() / ".claude/skills", "soubor");
  auto r = server::skills::install(t.path(), false);
  ASSERT_FALSE(r.ok());
  // The error names the directory of the first skill, so the install stops there and does not go
  // on to the other three.
  EXPECT_EQ(r.error().message(),
            fmt::format("nelze založit {}", (t.path() / ".claude/skills/tarvo-test-docs").string()));
  EXPECT_EQ(read(t.path() / ".claude/skills"), "soubor");
}

// A cloned repository may hold symbolic links anywhere on the skill path; none
// of them may lead the install to write outside the working directory.
TEST(Skills, InstallNeverFollowsSymbolicLinks) {
  struct Case {
    std::string link;    // relative to the working directory
    bool to_directory;   // the link points at a directory (else at a file)
  } cases[] = {
      {".claude", true},
      {".claude/skills", true},
      {".claude/skills/tarvo-test-docs", true},
      {".claude/skills/tarvo-test-docs/SKILL.md", false},
  };
  for (auto& c : cases) {
    TempDir work, outside;
    auto victim = outside.path() / "victim";
    if (c.to_directory) {
      // Where the skill file would land depends on which part of the path is the link: .claude
      // leads to victim/skills/tarvo-test-docs, .claude/skills to victim/tarvo-test-docs, and the
      // skill directory to victim itself. A file waits at each of these places, so following any
      // of the links would find something to overwrite.
      fs::create_directories(victim / "skills/tarvo-test-docs");
      write(victim / "skills/tarvo-test-docs/SKILL.md", "cizí");
      write(victim / "tarvo-test-docs/SKILL.md", "cizí");
      write(victim / "SKILL.md", "cizí");
    } else {
      write(victim, "cizí");
    }
    fs::create_directories((work.path() / c.link).parent_path());
    fs::create_symlink(victim, work.path() / c.link);

    // Reading through the link would find "cizí", which has no marker and would count as Outdated.
    // Missing shows that the link was not followed even for reading.
    EXPECT_EQ(states(work.path())[0], S::Missing) << c.link;
    // Overwriting is switched on because even that must not get past a link.
    auto r = server::skills::install(work.path(), true);
    ASSERT_FALSE(r.ok()) << c.link;
    EXPECT_NE(r.error().full().find("je symbolický odkaz"), std::string::npos) << r.error().full();
    EXPECT_TRUE(fs::is_symlink(work.path() / c.link));
    // A file newly created outside would be caught too, since it would hold a skill text and not
    // "cizí".
    for (auto& e : fs::recursive_directory_iterator(outside.path())) {
      if (e.is_regular_file()) {
        EXPECT_EQ(read(e.path()), "cizí") << c.link << " " << e.path();
      }
    }
  }
}

}  // namespace
