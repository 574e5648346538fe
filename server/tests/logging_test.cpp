/*
 * Checks how the text of a log filter becomes the decision to write or drop a message, and how a
 * written message is laid out. The tests start with one directive, go on to whole filters, then to
 * the choice between the environment variable and the configured text. The filter choice goes
 * through choose(), which leaves the reported lines in a shared vector that the expectations read
 * right after the call. One test scans the source tree to keep the list of accepted targets in
 * step with the code. The last ones cover escaping and the line format.
 */
#include "server/src/logging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

namespace {

using kernel::log::Level;
using tarvo::Directive;

// Filled by the callback in choose(). It holds the reports of the latest call only, so check it
// before calling choose() again.
std::vector<std::string> ignored_lines;

// Clears the shared vector first, since several tests call this repeatedly and a leftover report
// would break the counts and the whole-vector comparisons.
tarvo::LogFilter choose(std::optional<std::string> env, std::string configured) {
  ignored_lines.clear();
  return tarvo::choose_filter(env, configured, [](const std::string& l) { ignored_lines.push_back(l); });
}

TEST(LogDirective, ParsesLevelsTargetsAndBoth) {
  struct Case {
    std::string text;
    // Two optionals are nested here: an empty outer one means the text must be refused, while a
    // Directive whose level is empty is a valid "off".
    std::optional<Directive> expected;
  };
  // A level alone applies to no particular target, and a target alone gets trace, the most
  // talkative level. Case and the spaces around both halves do not matter, so " server = ERROR "
  // equals "server=error". "server" and "kernel" are accepted as parents of listed targets, but
  // "serv" is not, because a name must match up to a "::" boundary.
  const Case cases[] = {
      {"info", Directive{"", Level::info}},
      {"DEBUG", Directive{"", Level::debug}},
      {"Warn", Directive{"", Level::warn}},
      {"off", Directive{"", std::nullopt}},
      {"trace", Directive{"", Level::trace}},
      {"server::control=debug", Directive{"server::control", Level::debug}},
      {" server = ERROR ", Directive{"server", Level::error}},
      {"server::session", Directive{"server::session", Level::trace}},
      {"server", Directive{"server", Level::trace}},
      {"kernel", Directive{"kernel", Level::trace}},
      {"tarvo", Directive{"tarvo", Level::trace}},
      {"warning", Directive{"", Level::warn}},
      {"WARNING", Directive{"", Level::warn}},
      {"server=warning", Directive{"server", Level::warn}},
      // A word alone that is no level and names none of the Server's targets.
      {"verbose", std::nullopt},
      {"nonsense", std::nullopt},
      {"serv", std::nullopt},
      {"server::sessions", std::nullopt},
      {"server::session::x", std::nullopt},
      {"kernel::client", std::nullopt},
      {"kernel::quic=off", Directive{"kernel::quic", std::nullopt}},
      // A target with a level that names none of the Server's targets.
      {"nonsense=debug", std::nullopt},
      {"server::sesion=debug", std::nullopt},
      {"server::session::x=info", std::nullopt},
      {"kernel::client=debug", std::nullopt},
      {"warn=debug", std::nullopt},
      {"server=loud", std::nullopt},
      {"=debug", std::nullopt},
      {"a=b=c", std::nullopt},
      {"a b", std::nullopt},
      {"server=", std::nullopt},
  };
  for (auto& c : cases) {
    auto d = tarvo::parse_directive(c.text);
    // Compares success first, so the value check below runs only when both sides have a value and
    // never dereferences an empty one.
    EXPECT_EQ(d.ok(), c.expected.has_value()) << c.text;
    if (d && c.expected) {
      EXPECT_EQ(*d, *c.expected) << c.text;
    }
  }
  EXPECT_NE(tarvo::parse_directive("server=loud").error().message().find("loud"), std::string::npos);
  EXPECT_EQ(tarvo::parse_directive("server::sesion=debug").error().message(),
            "`server::sesion` is not a target the Server logs under");
}

TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    std::string filter;
    std::string target;
    Level level;
    bool passes;
  };
  // A directive covers its target and what lies below it: server::control reaches
  // server::control::x but not server::controls. In "debug,server=warn,server::agent=trace",
  // server::agent takes trace from the longest match, server::store falls back to server=warn and
  // loses info, and kernel::quic gets the bare debug. Between equals the later one wins, so
  // "info,debug" passes debug and "debug,info" does not. A target no directive covers stays
  // silent, even for errors.
  const Case cases[] = {
      {"info", "tarvo", Level::info, true},
      {"info", "server::session", Level::debug, false},
      {"info", "kernel::quic", Level::error, true},
      {"server::control=debug", "server::control", Level::debug, true},
      {"server::control=debug", "server::control::x", Level::debug, true},
      {"server::control=debug", "server::control", Level::trace, false},
      {"server::control=debug", "server::session", Level::error, false},
      {"server::control=debug", "tarvo", Level::error, false},
      {"server::control=debug", "server::controls", Level::error, false},
      {"info,server::session=debug", "server::session", Level::debug, true},
      {"info,server::session=debug", "server::documents", Level::debug, false},
      {"info,server::session=debug", "server::documents", Level::info, true},
      {"server::session=debug,info", "server::session", Level::debug, true},
      {"debug,server=warn,server::agent=trace", "server::agent", Level::trace, true},
      {"debug,server=warn,server::agent=trace", "server::store", Level::info, false},
      {"debug,server=warn,server::agent=trace", "kernel::quic", Level::debug, true},
      {"info,kernel::quic=off", "kernel::quic", Level::error, false},
      {"info,debug", "tarvo", Level::debug, true},
      {"debug,info", "tarvo", Level::debug, false},
  };
  for (auto& c : cases) {
    // The strict parser gives no filter at all on a bad piece, so the assertion must come before
    // the dereference.
    auto f = tarvo::parse_filter_strict(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, EnvironmentOnlyWhenWhollyValidThenConfiguredText) {
  // TARVO_LOG=warn beats --log debug.
  auto f = choose("warn", "debug");
  EXPECT_TRUE(f.enabled("tarvo", Level::warn));
  EXPECT_FALSE(f.enabled("tarvo", Level::info));
  EXPECT_TRUE(ignored_lines.empty());

  // One bad piece spoils the whole variable, silently.
  f = choose("warn,x=bogus", "debug");
  EXPECT_TRUE(f.enabled("tarvo", Level::debug));
  EXPECT_TRUE(ignored_lines.empty());

  // The byte 0xff cannot occur in UTF-8, so the whole variable is set aside, though it begins with
  // a valid level. Had warn been taken from it, the info check below would fail.
  f = choose(std::string("warn\xff"), "info");
  EXPECT_FALSE(f.enabled("tarvo", Level::debug));
  EXPECT_TRUE(f.enabled("tarvo", Level::info));

  f = choose(std::string(""), "debug");
  EXPECT_TRUE(f.enabled("tarvo", Level::debug));

  // Each invalid configured piece is reported and dropped.
  f = choose(std::nullopt, "a=x,,debug, b=y");
  // Of the four pieces, "a=x" and "b=y" are reported, the blank one is skipped without a report,
  // and "debug" is kept. As a level is left, no line about the default is added.
  EXPECT_EQ(ignored_lines.size(), 2u);
  EXPECT_TRUE(f.enabled("tarvo", Level::debug));
  EXPECT_FALSE(f.enabled("tarvo", Level::trace));

  f = choose(std::nullopt, "");
  EXPECT_TRUE(ignored_lines.empty());
  EXPECT_TRUE(f.enabled("tarvo", Level::error));
  EXPECT_FALSE(f.enabled("tarvo", Level::warn));
}

// When a dropped piece leaves the configured text without a bare level, info is added as the
// default and announced. Otherwise a typing mistake such as "infoo,server::control=debug" would
// silence all targets but one.
TEST(LogFilter, AMistakeThatLeavesNoLevelGetsTheDefaultOne) {
  const std::string fallback = "no level left in the log filter: using the default, info";
  struct Case {
    std::string configured;
    std::size_t ignored;  ///< pieces named as dropped
    std::string target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      {"server=loud", 1, "tarvo", Level::info, true},
      {"server=loud", 1, "server", Level::debug, false},
      {"nonsense", 1, "tarvo", Level::warn, true},
      {"infoo,server::control=debug", 1, "tarvo", Level::info, true},
      {"infoo,server::control=debug", 1, "server::control", Level::debug, true},
      {"infoo,server::control=debug", 1, "server::session", Level::debug, false},
      {"nonsense,server::agent", 1, "server::agent", Level::trace, true},
      {"nonsense,server::agent", 1, "kernel::quic", Level::info, true},
      {"server::sesion=debug", 1, "server::session", Level::info, true},
      {"server::sesion=debug", 1, "server::session", Level::debug, false},
  };
  for (const auto& c : cases) {
    auto f = choose(std::nullopt, c.configured);
    // The extra one is the line about the default, which comes after the reports of dropped
    // pieces. The assertion also keeps back() from being called on an empty vector.
    ASSERT_EQ(ignored_lines.size(), c.ignored + 1) << c.configured;
    EXPECT_EQ(ignored_lines.back(), fallback) << c.configured;
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes) << c.configured << " / " << c.target;
  }

  // A level that is left, "off" too, stays alone; so does a filter that
  // names only targets on purpose.
  struct Kept {
    std::string configured;
    std::string target;
    Level level;
    bool passes;
  };
  // "off,nonsense" stays silent because off counts as a level that is left.
  // "server::control=debug" has no mistake in it, so it gets no default either.
  const Kept kept[] = {
      {"warn,server::sesion=debug", "tarvo", Level::warn, true},
      {"warn,server::sesion=debug", "server::session", Level::info, false},
      {"off,nonsense", "tarvo", Level::error, false},
      {"server::control=debug", "tarvo", Level::error, false},
      {"server::control=debug", "server::control", Level::debug, true},
  };
  for (const auto& c : kept) {
    auto f = choose(std::nullopt, c.configured);
    // Looks for the fallback line alone, since some of these cases still report their dropped
    // piece.
    EXPECT_EQ(std::count(ignored_lines.begin(), ignored_lines.end(), fallback), 0) << c.configured;
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes) << c.configured << " / " << c.target;
  }
  choose(std::nullopt, "warn,server::sesion=debug");
  EXPECT_EQ(ignored_lines, std::vector<std::string>{"ignoring `server::sesion=debug`: `server::sesion` is not a "
                                                    "target the Server logs under"});
}

TEST(LogFilter, AWordThatNamesNothingIsReportedNamingTheLevels) {
  const std::string reason =
      "neither a level (off, error, warn, info, debug or trace) nor a target the Server logs under";
  auto f = choose(std::nullopt, "nonsense");
  // Compares the whole vector, which fixes the order as well: first the reason for the dropped
  // word, then the default.
  ASSERT_EQ(ignored_lines, (std::vector<std::string>{"ignoring `nonsense`: " + reason,
                                                     "no level left in the log filter: using the default, info"}));
  EXPECT_TRUE(f.enabled("tarvo", Level::info));
  EXPECT_FALSE(f.enabled("tarvo", Level::debug));

  // "warning" is accepted as another spelling of warn, so nothing is reported and info is shut
  // out.
  f = choose(std::nullopt, "warning");
  EXPECT_TRUE(ignored_lines.empty());
  EXPECT_TRUE(f.enabled("server::documents", Level::warn));
  EXPECT_FALSE(f.enabled("server::documents", Level::info));

  // The variable is then ignored, as any invalid one, but not silently.
  f = choose("verbose", "info");
  ASSERT_EQ(ignored_lines, std::vector<std::string>{"ignoring TARVO_LOG: `verbose` is " + reason});
  EXPECT_TRUE(f.enabled("tarvo", Level::info));
  // Only "nonsense" is named, although "x=bogus" is invalid too. The valid "info" in the same
  // variable is not kept: the configured warn decides, so info does not pass.
  f = choose("info,nonsense,x=bogus", "warn");
  EXPECT_EQ(ignored_lines, std::vector<std::string>{"ignoring TARVO_LOG: `nonsense` is " + reason});
  EXPECT_FALSE(f.enabled("tarvo", Level::info));
  f = choose("warning", "debug");
  EXPECT_TRUE(ignored_lines.empty());
  EXPECT_TRUE(f.enabled("tarvo", Level::warn));
  EXPECT_FALSE(f.enabled("tarvo", Level::info));
  // A misspelt target is named as such a word is.
  f = choose("info,server::sesion=debug", "warn");
  EXPECT_EQ(ignored_lines, std::vector<std::string>{"ignoring TARVO_LOG: `server::sesion=debug`: `server::sesion` "
                                                    "is not a target the Server logs under"});
  EXPECT_FALSE(f.enabled("tarvo", Level::info));
}

TEST(LogFilter, TheTargetsAreThoseTheServersModulesLogUnder) {
  // Every target written in the sources, but the Client core's: a module
  // that logs under a new one must be listed, or naming it would be refused.
  const std::set<std::string> client_core = {"kernel::client", "kernel::dial", "kernel::storage"};
  // Matches a whole quoted literal with at least one "::", and group 1 is the name without its
  // quotes. Names are limited to lower-case letters and underscores, so a target with a digit
  // would go unseen. The "re" delimiter is needed because the pattern itself contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const std::regex literal(R"re("((?:server|kernel)::[a-z_]+(?:::[a-z_]+)*)")re");
  // Seeded by hand because the pattern requires a "::" and cannot find this name.
  std::set<std::string> written = {"tarvo"};
  for (const char* dir : {"kernel/src", "server/src"})
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(TARVO_SOURCE_DIR) / dir)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      // Keeps the file's text in a named string, because the regex iterators below point into it.
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (std::sregex_iterator m(text.begin(), text.end(), literal), end; m != end; ++m)
        if (!client_core.contains((*m)[1])) written.insert((*m)[1]);
    }
  const auto listed = tarvo::logged_targets();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), written);
  // The set comparison above hides duplicates, so the sizes are compared too.
  EXPECT_EQ(listed.size(), written.size());  // each once
}

TEST(LogLine, EscapesControlCharactersAndStrayBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"prostý text — čeština", "prostý text — čeština"},
      {"a\nb", "a\\nb"},
      {"a\r\n2026-01-01T00:00:00.000000Z  INFO tarvo: podvrh",
       "a\\r\\n2026-01-01T00:00:00.000000Z  INFO tarvo: podvrh"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\u{9b}"},
      {"raw\x9b", "raw\\x9b"},
      {"cut\xc5", "cut\\xc5"},
      {"back\\slash", "back\\slash"},
  };
  for (auto& c : cases) EXPECT_EQ(tarvo::escape_controls(c.in), c.out);
}

TEST(LogLine, FormWithAndWithoutColour) {
  using namespace std::chrono;
  // Seven microseconds must come out as .000007, which shows that the fraction is padded to six
  // digits.
  auto t = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + microseconds{7};
  EXPECT_EQ(tarvo::format_line(t, Level::info, "tarvo", "server: otisk ab", false),
            "2026-01-02T03:04:05.000007Z  INFO tarvo: server: otisk ab\n");
  // Four-letter names carry a leading space, so that the targets line up in one column.
  const std::pair<Level, std::string> levels[] = {
      {Level::error, "ERROR"}, {Level::warn, " WARN"}, {Level::debug, "DEBUG"}, {Level::trace, "TRACE"}};
  for (auto& [level, name] : levels)
    EXPECT_EQ(tarvo::format_line(t, level, "kernel::quic", "x\ny", false),
              "2026-01-02T03:04:05.000007Z " + name + " kernel::quic: x\\ny\n");
  // Fixes only that escape sequences are present and that the line without them equals the plain
  // form. The choice of colours can change without touching this test.
  auto coloured = tarvo::format_line(t, Level::warn, "tarvo", "m", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
            "2026-01-02T03:04:05.000007Z  WARN tarvo: m\n");
}

}  // namespace
