/*
 * Checks the built-in guide from three sides: unpacking its files to disk, the form of the texts
 * themselves, and the prepared replies to prompts. Files are addressed by their index in files(),
 * so the order of that table is part of what is tested. Where disk content matters, it is compared
 * with the same table, and the replies are compared with the texts of answers() and files().
 */
#include "kernel/src/guide.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using kernel::guide::reply_to_prompt;

using tarvo_test::read;
using tarvo_test::TempDir;

// Lists regular files only, as paths relative to root with forward slashes, so the result can be
// compared with fixed names on any platform.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  return out;
}

// An unknown phrase gives an empty view, which a caller could mistake for an answer with no text.
std::string_view answer_of(std::string_view phrase) {
  for (auto& a : kernel::guide::answers())
    if (a.phrase == phrase) return a.text;
  return {};
}

TEST(Guide, UnpackWritesExactlyTheNineFilesIntoANewDirectory) {
  TempDir t;
  // Neither level exists yet, so unpack has to create the parents as well.
  auto dir = t.path() / "state" / "guide";
  ASSERT_TRUE(kernel::guide::unpack(dir).ok());
  std::set<std::string> expected{"README.md",
                                 "docs/login.md",
                                 "docs/how-it-works.md",
                                 "docs/tabs.md",
                                 "docs/explanations/map.md",
                                 "docs/explanations/how-it-all-works.md",
                                 "tests/docs/criteria.md",
                                 "tests/docs/unit/guide.md",
                                 "tests/results/unit/2026-01-01T09-00-00-0000000.xml"};
  // Comparing whole sets catches a surplus file as well as a missing one.
  EXPECT_EQ(tree(dir), expected);
  for (auto& f : kernel::guide::files()) EXPECT_EQ(read(dir / f.path), f.text) << f.path;
}

TEST(Guide, UnpackAgainRestoresEditedFilesAndKeepsTheUsersOwn) {
  TempDir t;
  ASSERT_TRUE(kernel::guide::unpack(t.path()).ok());
  // The temporary stream closes at the end of the statement, so the edit is on disk before unpack
  // runs again.
  std::ofstream(t.path() / "docs/login.md") << "upraveno";
  std::ofstream(t.path() / "moje.md") << "moje";
  ASSERT_TRUE(kernel::guide::unpack(t.path()).ok());
  // Index 1 is docs/login.md; its original text replaces the edit.
  EXPECT_EQ(read(t.path() / "docs/login.md"), kernel::guide::files()[1].text);
  EXPECT_EQ(read(t.path() / "moje.md"), "moje");
  // The nine files of the guide and the user's moje.md.
  EXPECT_EQ(tree(t.path()).size(), 10u);
}

TEST(Guide, UnpackFailureNamesTheDirectoryOrFile) {
  TempDir t;
  // A plain file named docs stands where a directory is needed, so creating that directory fails.
  std::ofstream(t.path() / "docs") << "soubor místo adresáře";
  auto r = kernel::guide::unpack(t.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), fmt::format("vytvoření {}", (t.path() / "docs").string()));
  // Files are written in table order and nothing is rolled back, so a failed unpack can leave part
  // of the guide behind.
  EXPECT_EQ(read(t.path() / "README.md"), kernel::guide::files()[0].text);  // written before the failure

  TempDir u;
  // The opposite obstacle: a directory named like a file lets the directory step pass and makes
  // the write fail.
  fs::create_directories(u.path() / "README.md");
  auto w = kernel::guide::unpack(u.path());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), fmt::format("zápis {}", (u.path() / "README.md").string()));
}

TEST(Guide, GuideDocumentsFollowTheirForms) {
  auto files = kernel::guide::files();
  ASSERT_EQ(files.size(), 9u);
  EXPECT_TRUE(files[0].text.starts_with("# Vítej v tarvo\n"));
  EXPECT_TRUE(files[4].text.starts_with("# Co lze vysvětlit\n"));
  // The map's item names are the phrases of the prepared answers, in the same order.
  std::size_t at = 0;
  // Each item must be found further on than the one before it, so swapping two entries in either
  // table alone fails the test.
  for (auto& a : kernel::guide::answers()) {
    auto pos = files[4].text.find(fmt::format("- **{}** — ", a.phrase));
    ASSERT_NE(pos, std::string_view::npos) << a.phrase;
    EXPECT_GT(pos, at);
    at = pos;
  }
  for (auto id : {"### UNIT-001 — ", "### UNIT-002 — ", "### UNIT-003 — "})
    EXPECT_NE(files[7].text.find(id), std::string_view::npos);
  EXPECT_NE(files[8].text.find(R"(tests="3" failures="1")"), std::string_view::npos);
}

// A phrase may stand anywhere in the prompt but must match in letter case and accents; "co stojí
// data" and "Co stoji data" get the default. The fourth prompt mentions Jak to celé funguje last
// and still gets its answer, so the position in the prompt does not decide.
TEST(Guide, RepliesMatchPhrasesExactlyInTableOrder) {
  struct Case {
    std::string prompt;
    std::string expected;
  } cases[] = {
      {"Vysvětli mi prosím: Co stojí data?", std::string(answer_of("Co stojí data"))},
      {"co stojí data", reply_to_prompt("", false)},
      {"Co stoji data", reply_to_prompt("", false)},
      {"Záložky aplikace a Jak to celé funguje", std::string(answer_of("Jak to celé funguje"))},
      {"Cesta jednoho zadání", std::string(kernel::guide::files()[2].text)},
      {"Přihlášení Agenta", std::string(kernel::guide::files()[1].text)},
  };
  for (auto& c : cases) EXPECT_EQ(reply_to_prompt(c.prompt, false), c.expected) << c.prompt;
  // Also proves that the phrase is in the table: for a missing one answer_of would give an empty
  // view, and this check would fail.
  EXPECT_TRUE(answer_of("Co stojí data").starts_with("# Co stojí data"));
  EXPECT_EQ(answer_of("Jak to celé funguje"), kernel::guide::files()[5].text);
}

TEST(Guide, DefaultAnswerDependsOnTheFlag) {
  // An empty prompt contains no phrase, so this is the default answer; the flag chooses between
  // its two versions.
  auto server = reply_to_prompt("", false);
  auto none = reply_to_prompt("ahoj", true);
  EXPECT_TRUE(server.starts_with("Tohle je **ukázkový režim** — Server běží, ale Claude Code na počítači "
                                 "není přihlášený, takže nemám čím pracovat. Odpovídám z připraveného textu."));
  for (auto step : {"**1. Přihlas Claude Code.**", "**2. Ověř to.**", "**3. Restartuj Server.**", "docs/login.md"})
    EXPECT_NE(server.find(step), std::string::npos) << step;
  EXPECT_TRUE(none.starts_with("Tohle je **ukázkový režim** — telefon zatím nemá s čím mluvit, takže "
                               "odpovídám z připraveného textu."));
  for (auto step : {"**1. Stáhni Server na počítač.**", "**2. Nainstaluj Claude Code a přihlas se.**",
                    "**3. Spusť Server v adresáři projektu.**", "**4. Vydej párovací kód.**",
                    "**5. Spáruj telefon.**", "**Jak to spojení vlastně funguje.**"})
    EXPECT_NE(none.find(step), std::string::npos) << step;
  // With no phrase matched, the wording of the prompt has no influence on the default.
  EXPECT_EQ(reply_to_prompt("", true), none);
}

TEST(Guide, WelcomeTextIsFifteenLinesNamingAGuideDocument) {
  std::string_view text = kernel::guide::kWelcomeText;
  // There is no newline at the end, so 14 of them separate fifteen lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 14);
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("Zdravím! Tohle je **ukázkový režim** — "));
  EXPECT_NE(text.find("\n2. Ověřit `claude auth status` — má odpovědět `\"loggedIn\": true`.\n"),
            std::string_view::npos);
  // The text after the last newline is the last line, which has to point to a document.
  auto last = text.substr(text.rfind('\n') + 1);
  EXPECT_TRUE(last.starts_with("Podrobnosti jsou v `docs/login.md`."));
  bool shipped = false;
  // Makes sure the document named in the welcome text is among the unpacked files, so renaming it
  // there breaks the test.
  for (auto& f : kernel::guide::files()) shipped |= f.path == "docs/login.md";
  EXPECT_TRUE(shipped);
}

}  // namespace
