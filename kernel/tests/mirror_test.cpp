/*
 * Checks the mirror's tree of documents against independent answers: std::map for the children
 * container, the b3sum tool for hashes, a fresh build for rescans, and one sequential walk for the
 * parallel scan. The scan cases write files into a temporary directory, call build, and then look
 * nodes up with find or list them with names. The rescan cases change the disk, call recompute on
 * the same Mirror, and compare its root and cache with those of a new build, so what one scan
 * remembers feeds the next. Error and log texts are compared word for word or by fragment, so
 * rewording a message in the mirror fails tests here.
 */
#include "kernel/src/mirror/mirror.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "kernel/tests/support/unprivileged.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace kernel::mirror;
using kernel::messages::Item;
using kernel::messages::ItemKind;

namespace {

using tarvo_test::TempDir;

using tarvo_test::write;

// Sets access and modification time to a whole second, with no fraction, so two files given the
// same number tie exactly. The ASSERT leaves just this helper on failure; the calling test goes
// on.
void set_mtime(const fs::path& p, std::int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

std::string hex(const Hash& h) { return kernel::frame::to_hex(h); }

/// b3sum of a file: the independent computation every mirror hash is checked against.
std::string b3sum(const fs::path& p) {
  // The single quotes keep a path with spaces one shell word, so the path itself must hold no
  // single quote. --no-names leaves the bare digest as output, with nothing to cut off but the
  // line end.
  std::string cmd = "b3sum --no-names '" + p.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out;
  // Stays empty when the tool cannot be started or prints nothing; an empty string equals no
  // digest, so the comparing test fails instead of passing unnoticed.
  if (f) {
    if (std::fgets(buf, sizeof buf, f)) out = buf;
    ::pclose(f);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The scratch file is overwritten by each call, so it must lie outside the tree being mirrored and
// its digest must be taken before the next call.
std::string b3sum_bytes(const fs::path& scratch, std::string_view bytes) {
  write(scratch, bytes);
  return b3sum(scratch);
}

// Turns two hex digits at a time into one raw byte: "af13" gives the bytes 0xaf and 0x13. An odd
// last digit is dropped by the loop bound, and an empty string gives an empty result.
std::string unhex(const std::string& h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

/// What a tree should hash to, worked out from b3sum over files and over the
/// directory layout written out byte for byte.
struct Expect {
  // Goes into the parent's layout and never into the node's own hash, which is why the root can
  // have an empty name.
  std::string name;
  bool dir = false;
  std::string content;        // file content (files)
  bool placeholder = false;   // files
  std::vector<Expect> kids;   // directories, already in byte order
};

// Works bottom up. An ordinary file is hashed from the disk at `at`, so its `content` plays no
// part; a placeholder uses only the length of `content`; a directory hashes the concatenation of
// its children's names, kinds and raw hashes. One scratch file is enough for the whole recursion,
// because a child's digest is already in memory before its parent's layout is written.
std::string expected_hash(const Expect& e, const fs::path& at, const fs::path& scratch) {
  if (!e.dir) {
    if (!e.placeholder) return b3sum(at);
    std::string in = "neprenaseno:";
    std::uint64_t size = e.content.size();
    // The size goes in as eight bytes, highest first: 10 becomes seven zero bytes and then 0x0a.
    // Another byte order or width would give a different placeholder hash.
    for (int i = 7; i >= 0; --i) in.push_back(char(size >> (8 * i)));
    return b3sum_bytes(scratch, in);
  }
  std::string layout;
  // The order of the children is part of the hashed input, so `kids` must already stand in the
  // byte order the mirror uses; nothing is sorted here.
  for (const auto& k : e.kids) {
    layout += k.name;
    layout.push_back('\0');
    // The kind byte keeps a file and a directory of the same name apart even when their hashes
    // agree: an empty file and an empty directory both hash zero bytes.
    layout.push_back(k.dir ? '\x02' : '\x01');
    layout += unhex(expected_hash(k, at / k.name, scratch));
  }
  return b3sum_bytes(scratch, layout);
}

// The given root replaces whatever root the settings carry. Meant for scans that must succeed: the
// value is taken whatever the check said, so tests that expect an error call Mirror::build
// themselves.
Mirror build(const fs::path& root, Settings s) {
  s.root = root;
  auto m = Mirror::build(std::move(s));
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().full());
  return std::move(m).value();
}

Mirror build(const fs::path& root) { return build(root, Settings::with_defaults(root)); }

// The node must be a directory, since dir() is dereferenced unchecked. Names come in the
// container's own order, so comparing the result with a list checks the order as well.
std::vector<std::string> names(const Node& n) {
  std::vector<std::string> out;
  for (const auto& [k, _] : n.dir()->children) out.push_back(k);
  return out;
}

std::string error_of(const kernel::Error& e) { return e.full(); }

}  // namespace

/// Names and sizes of children, in their order: which node won shows in its size.
std::vector<std::pair<std::string, std::uint64_t>> entries(const Children& c) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  // A directory has no size and is shown as the largest 64-bit value, which cannot be confused
  // with the small sizes used in these tests.
  for (const auto& [n, node] : c) out.emplace_back(n, node.file() ? node.file()->size : ~0ull);
  return out;
}

// Gives the map's pairs, in key order, the same form as `entries`, so one comparison covers names,
// values and order together.
template <class Map>
std::vector<std::pair<std::string, std::uint64_t>> entries_of_map(const Map& m) {
  return {m.begin(), m.end()};
}

// An ordinary file with a zero hash, so nodes made here differ in size alone and the size tells
// which insertion a name kept.
Node sized(std::uint64_t size) { return Node(File{false, {}, size}); }

TEST(MirrorChildren, OrderIsByUnsignedBytesAndLookupTakesViews) {
  Children::Builder b;
  for (std::string n : {"b", "\xe2\x82\xac", "a", "Z", "~", "\xc3\xa9", "ab", "a\xc3\xa9", ""})
    b.insert_or_assign(n, sized(n.size()));
  // finish() hands the entries over and leaves the builder empty; the container below no longer
  // depends on it.
  auto c = b.finish();
  EXPECT_TRUE(b.empty());
  std::vector<std::string> order;
  for (const auto& [n, _] : c) order.push_back(n);
  // The bytes must be compared as unsigned: 0xc3 is 195 and follows "~" (126), while as a signed
  // char it would be -61 and come before "Z" (90). A name that is a prefix of another comes first,
  // so "a" stands before "ab" and the empty name before everything.
  EXPECT_EQ(order, (std::vector<std::string>{"", "Z", "a", "ab", "a\xc3\xa9", "b", "~", "\xc3\xa9",
                                             "\xe2\x82\xac"}));
  // A view into a longer buffer, not ending in NUL.
  const std::string buf = "abc";
  EXPECT_EQ(c.find(std::string_view(buf).substr(0, 2))->first, "ab");
  EXPECT_EQ(c.find(std::string_view(buf).substr(0, 1))->first, "a");
  EXPECT_EQ(c.find("abc"), c.end());
  EXPECT_TRUE(c.contains("\xc3\xa9"));
  // A stored name that merely begins with the byte asked for is no match: the lengths must agree
  // too.
  EXPECT_FALSE(c.contains("\xc3"));
  EXPECT_EQ(c.at("~").file()->size, 1u);
  EXPECT_THROW((void)c.at("missing"), std::out_of_range);
  EXPECT_EQ(c.erase("ab"), 1u);
  EXPECT_EQ(c.erase("ab"), 0u);
  // Nine names went in and one was taken out; the second erase found nothing and changed nothing.
  EXPECT_EQ(c.size(), 8u);
}

TEST(MirrorChildren, AgreesWithAnOrderedMap) {
  // Random calls on names with shared prefixes (also beyond eight bytes) and
  // bytes >= 0x80, and equal names repeated: the one-by-one calls, the builder and a std::map must agree
  // on every entry and on which node each name keeps.
  const std::vector<std::string> pool = {"a",        "a.md",          "ab",           "B",
                                         "b",        "\xc3\xa9",      "\xc3\xa9x",     "\xff",
                                         "z",        "",              "document",     "document-1.md",
                                         "document-10.md", "document-2.md", "documen\xc3\xa9", std::string("a\0", 2)};
  // A fixed seed gives the same calls on every run, so a failure can be repeated and the round
  // number in its message finds the spot. Adding or removing an rng() call shifts everything after
  // it.
  std::mt19937 rng(25);
  for (int round = 0; round < 200; ++round) {
    std::map<std::string, std::uint64_t, std::less<>> want;
    Children one_by_one;
    Children::Builder built;
    // From 0 to 23 calls on 16 names: some rounds compare empty containers, others are bound to
    // repeat a name.
    const int ops = int(rng() % 24);
    for (int i = 0; i < ops; ++i) {
      const auto& n = pool[rng() % pool.size()];
      if (rng() % 2) {
        // The call's index is the size, so the final size shows which call won. Assigning "b" at 3
        // and emplacing it at 7 leaves 3, as emplace keeps what is there; emplacing at 3 and
        // assigning at 7 leaves 7. The builder's own calls are not checked one by one, only what
        // finish() makes of them.
        bool added = want.insert_or_assign(n, i).second;
        EXPECT_EQ(one_by_one.insert_or_assign(n, sized(i)).second, added);
        built.insert_or_assign(n, sized(i));
      } else {
        bool added = want.emplace(n, i).second;
        EXPECT_EQ(one_by_one.emplace(n, sized(i)).second, added);
        built.emplace(n, sized(i));
      }
    }
    auto c = built.finish();
    ASSERT_EQ(entries(c), entries_of_map(want)) << "round " << round;
    ASSERT_EQ(entries(one_by_one), entries_of_map(want)) << "round " << round;
    EXPECT_EQ(c, one_by_one);

    // Merging keeps this side's node for a name both have, like std::map::merge.
    Children::Builder more;
    std::map<std::string, std::uint64_t, std::less<>> other;
    for (int i = 0; i < 5; ++i) {
      const auto& n = pool[rng() % pool.size()];
      // Sizes from 100 to 104 cannot come from the calls above, which stop at 22, so after the
      // merge the size tells which side an entry came from. A name picked twice keeps its first
      // size on both sides of the comparison.
      more.emplace(n, sized(100 + i));
      other.emplace(n, 100 + i);
    }
    c.merge(more.finish());
    want.merge(other);
    ASSERT_EQ(entries(c), entries_of_map(want)) << "round " << round;

    // Removing by a condition, then by name.
    c.erase_if([](const Children::value_type& e) { return e.second.file()->size % 3 == 0; });
    // Sizes such as 0, 3 and 21 go, and so does 102 from the merge, so the condition can take
    // entries that came from either side.
    std::erase_if(want, [](const auto& e) { return e.second % 3 == 0; });
    // The name may be absent, or have just been removed; both containers must then report 0
    // erased.
    const auto& gone = pool[rng() % pool.size()];
    EXPECT_EQ(c.erase(gone), want.erase(gone));
    ASSERT_EQ(entries(c), entries_of_map(want)) << "round " << round;
  }
}

TEST(MirrorChildren, CopiesShareUntilOneSideChanges) {
  // A copy shares the entries; every way of changing either side leaves the
  // other as it was, also a merge that takes entries from a shared side.
  const std::vector<std::pair<std::string, std::function<void(Children&)>>> changes = {
      {"insert_or_assign", [](Children& c) { c.insert_or_assign("b", sized(9)); }},
      {"emplace", [](Children& c) { c.emplace("z", sized(9)); }},
      {"erase", [](Children& c) { c.erase("a"); }},
      {"erase_if", [](Children& c) { c.erase_if([](const auto& e) { return e.first == "c"; }); }},
      {"at", [](Children& c) { c.at("a") = sized(9); }},
      {"find", [](Children& c) { c.find("c")->second = sized(9); }},
      {"begin", [](Children& c) { c.begin()->second = sized(9); }},
      {"merge into", [](Children& c) {
         Children::Builder b;
         // "d" is a name the shared entries lack, so the merge really has to add something and
         // cannot succeed by leaving them alone.
         b.emplace("d", sized(9));
         c.merge(b.finish());
       }},
      {"merged away", [](Children& c) {
         Children::Builder b;
         b.emplace("0", sized(9));
         auto other = b.finish();
         // The entries of c are still shared with another copy at this point. Although c is given
         // up with std::move, the merge must copy them: moving the nodes out would empty the copy
         // that shares them.
         other.merge(std::move(c));
         c = std::move(other);
       }},
  };
  Children::Builder b;
  // The sizes are the letters' codes, 97, 98 and 99. The changes above write 9 or alter the set of
  // names, so each of them shows in `entries`.
  for (std::string n : {"a", "b", "c"}) b.emplace(n, sized(n[0]));
  const Children original = b.finish();
  const auto before = entries(original);
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    Children copy = original;
    change(copy);
    EXPECT_EQ(entries(original), before);
    EXPECT_NE(entries(copy), before);
    // Now the side that was copied from is the one that changes, and the copy made from it must
    // stay as it was. Above it was the copy that changed, with the original watched.
    Children first = original, second = first;
    change(first);
    EXPECT_EQ(entries(second), before);
    // The outcome of a change must not depend on how many others share the entries: three holders
    // here, two above.
    EXPECT_EQ(entries(first), entries(copy));
  }
}

// Written-out hashes pin the format itself. A changed layout fails here even if `expected_hash`
// was changed along with it, and no outside tool is needed. An empty root has an empty layout, so
// its hash is that of zero bytes.
TEST(MirrorHash, KnownRootHashes) {
  TempDir t;
  EXPECT_EQ(hex(build(t.path()).root_hash()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  write(t.path() / "a.md", "hello\n");
  EXPECT_EQ(hex(build(t.path()).root_hash()),
            "5fcdeca8fd42dbc1440d8288e720aff7439fd63f0e12a99976586165013e461c");
}

TEST(MirrorHash, TreeMatchesB3sum) {
  TempDir t, scratch;
  const fs::path r = t.path();
  write(r / "a.md", "hello\n");
  write(r / "B.md", std::string(200000, 'x'));  // several chunks and reads
  write(r / "photo.png", "0123456789");         // placeholder (above prefetch 0)
  write(r / "empty.png", "");                   // hashed: size 0 fits prefetch
  write(r / "notes.txt", "not a document");
  write(r / "docs/z.md", "z");
  write(r / "docs/sub/deep.md", "deep");
  write(r / "docs/\xc3\xa9t\xc3\xa9.md", "utf8 name");
  fs::create_directories(r / "docs/empty");
  write(r / "tests/results/report.XML", "<x/>");
  write(r / "Makefile", "all:");

  // The children are written by hand in byte order: the accented name begins with 0xc3 and so
  // follows "z.md". Files that are not mirrored, like notes.txt and Makefile, must be missing from
  // this description, while the empty directory belongs in it with no children.
  Expect docs{"docs", true, "", false,
              {{"empty", true, "", false, {}},
               {"sub", true, "", false, {{"deep.md", false, "deep", false, {}}}},
               {"z.md", false, "z", false, {}},
               {"\xc3\xa9t\xc3\xa9.md", false, "utf8 name", false, {}}}};
  Expect tests{"tests", true, "", false,
               {{"results", true, "", false, {{"report.XML", false, "<x/>", false, {}}}}}};
  Expect root{"", true, "", false,
              {{"B.md", false, std::string(200000, 'x'), false, {}},
               {"a.md", false, "hello\n", false, {}},
               docs,
               {"empty.png", false, "", false, {}},
               {"photo.png", false, "0123456789", true, {}},
               tests}};
  auto m = build(r);
  EXPECT_EQ(names(m.root), (std::vector<std::string>{"B.md", "a.md", "docs", "empty.png", "photo.png", "tests"}));
  // The scratch file lies in a temporary directory of its own, so writing it cannot change the
  // tree under test.
  EXPECT_EQ(hex(m.root_hash()), expected_hash(root, r, scratch.path() / "x"));

  const File* photo = (*m.find("photo.png"))->file();
  EXPECT_TRUE(photo->not_transferred);
  EXPECT_EQ(photo->size, 10u);
  // A placeholder's hash depends on its size alone: any two placeholders of 10 bytes hash alike,
  // and an edit that keeps the size does not show in the root hash.
  EXPECT_EQ(hex(large_hash(10)), hex(photo->hash));
  EXPECT_FALSE((*m.find("empty.png"))->file()->not_transferred);
}

TEST(MirrorRules, DocumentTest) {
  auto s = Settings::with_defaults("/r");
  // The root "/r" need not exist, as is_mirrored decides from directory and name alone. Extensions
  // match in either case, and ".md" counts as having the extension md. An XML file counts in
  // tests/results and anywhere below it, but the directory must match up to a slash:
  // "tests/resultsX" does not qualify.
  struct Case {
    std::string dir, name;
    bool expected;
  } cases[] = {
      {"", "notes.md", true},          {"", "x.MD", true},
      {"", ".md", true},               {"", "notes.txt", false},
      {"", "Makefile", false},         {"", "ends.", false},
      {"", "report.XML", false},       {"tests/results", "report.XML", true},
      {"tests/results/unit/a", "r.xml", true}, {"tests/resultsX", "r.xml", false},
      {"tests", "r.xml", false},       {"", "p.PNG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(s.is_mirrored(c.dir, c.name), c.expected) << c.dir << "/" << c.name;
  s.extensions = {".txt"};
  EXPECT_FALSE(s.is_mirrored("", "a.txt"));  // the extension never contains the dot
  s.mirror_all = true;
  EXPECT_TRUE(s.is_mirrored("", "Makefile"));
}

TEST(MirrorRules, ScanAgreesWithTheDocumentTest) {
  // The scan decides names its own quicker way; it must agree with
  // `is_mirrored` and `content_hashed` for every name and setting.
  const std::vector<std::string> names = {"notes.md", "UP.MD", "x.Md", ".md", "a.markdown", "a.MARKDOWN",
                                          "Makefile", "ends.", "p.PNG", "r.xml", "r.XmL", "t.txt",
                                          "t.TXT", "a.b.md", "a.md.txt", "long.extension7", "\xc3\xa9.md"};
  TempDir t;
  const fs::path r = t.path();
  // Each file is as many bytes long as its name, so the size limits below split the list: with a
  // prefetch limit of 8, "p.PNG" with 5 bytes fits, and with a document limit of 6, "notes.md"
  // with 8 is over. The 17 files also stay below the default window of 20, so none is dropped from
  // tests/results/unit for its age.
  for (const auto& dir : {std::string(), std::string("tests/results/unit")})
    for (const auto& n : names) write(r / dir / n, std::string(n.size(), 'x'));
  std::vector<std::pair<std::string, std::function<void(Settings&)>>> variants = {
      {"defaults", [](Settings&) {}},
      {"upper-case extensions", [](Settings& s) { s.extensions = {"TXT", "Png"}; }},
      {"an extension longer than seven bytes", [](Settings& s) { s.extensions = {"markdown", "md"}; }},
      {"an empty extension", [](Settings& s) { s.extensions = {""}; }},
      {"everything", [](Settings& s) { s.mirror_all = true; }},
      {"small files hashed", [](Settings& s) { s.prefetch_limit = 8; }},
      {"a low document limit", [](Settings& s) { s.document_limit = 6; }},
  };
  for (const auto& [what, change] : variants) {
    SCOPED_TRACE(what);
    auto s = Settings::with_defaults(r);
    change(s);
    auto m = build(r, s);
    for (const auto& dir : {std::string(), std::string("tests/results/unit")}) {
      for (const auto& n : names) {
        const auto path = dir.empty() ? n : dir + "/" + n;
        auto node = m.find(path);
        // Checked both ways: a name must be in the tree exactly when is_mirrored accepts it, so
        // one wrongly let in fails just like one wrongly left out.
        ASSERT_EQ(node.ok(), s.is_mirrored(dir, n)) << path;
        if (node.ok()) {
          EXPECT_EQ((*node)->file()->not_transferred, !s.content_hashed(n, n.size())) << path;
        }
      }
    }
  }
}

TEST(MirrorRules, SizesAndLimits) {
  TempDir t;
  const fs::path r = t.path();
  write(r / "exact.md", std::string(100, 'a'));
  write(r / "over.md", std::string(101, 'a'));
  write(r / "Makefile", "0123");
  write(r / "big", std::string(50, 'b'));
  auto s = Settings::with_defaults(r);
  // The limit is inclusive: 100 bytes are still hashed from the content, 101 become a placeholder
  // that keeps its place in the tree and carries only the size.
  s.document_limit = 100;
  auto m = build(r, s);
  const File* exact = (*m.find("exact.md"))->file();
  EXPECT_FALSE(exact->not_transferred);
  EXPECT_EQ(hex(exact->hash), b3sum(r / "exact.md"));
  const File* over = (*m.find("over.md"))->file();
  EXPECT_TRUE(over->not_transferred);
  EXPECT_EQ(over->hash, large_hash(101));
  EXPECT_FALSE(m.find("Makefile").ok());

  // Files that are no documents now enter the tree too, but their content is hashed only up to the
  // prefetch limit: the 4 bytes of Makefile fit into 10, the 50 of "big" do not.
  s.mirror_all = true;
  s.prefetch_limit = 10;
  auto all = build(r, s);
  EXPECT_FALSE((*all.find("Makefile"))->file()->not_transferred);  // fits the prefetch limit
  EXPECT_TRUE((*all.find("big"))->file()->not_transferred);
}

TEST(MirrorRules, AnUnreadableDirectoryFailsTheScanAndSaysHowToLeaveItOut) {
  TempDir t;
  const fs::path r = fs::canonical(t.path());
  write(r / "a.md", "x");
  write(r / "docs/secret/b.md", "x");
  // The directories above are opened to everyone, so the unprivileged scan gets as far as
  // docs/secret and fails there and not earlier.
  fs::permissions(r, fs::perms(0755));
  fs::permissions(r / "docs", fs::perms(0755));
  // Root may read a directory whatever its mode says, so removing the rights has an effect only
  // because the scan runs through run_unprivileged.
  fs::permissions(r / "docs/secret", fs::perms::none);
  auto s = Settings::with_defaults(r);
  // Captures a copy of the settings and reduces the result to a string, "ok" or the full error,
  // which is the form run_unprivileged passes back. Changing `s` later does not affect a closure
  // already made.
  auto scan = [](Settings s) {
    return [s] {
      auto m = Mirror::build(s);
      return m ? std::string("ok") : m.error().full();
    };
  };
  auto refused = tarvo_test::run_unprivileged(scan(s));
  if (!refused) GTEST_SKIP() << "the test cannot run without the right to read every directory";
  const std::string dir = (r / "docs/secret").string();
  // A list given in the configuration replaces the defaults: the hint gives
  // the whole list, the current one and the name.
  const std::string hint = "adresář " + dir + " nelze číst; aby ho Server vynechal, přidej \u201Esecret\" do "
                           "excluded_paths; zadaný seznam nahrazuje výchozí, napiš proto celý: \"excluded_paths\": ";
  // The proposed list is the current one with the directory's bare name added at the end, and the
  // system's own error follows after it.
  EXPECT_EQ(*refused, hint + R"(["node_modules", ".git", "dist", "build", "target", "vendor", ".venv", ".next", )"
                             R"("coverage", "__pycache__", "secret"]: čtení adresáře )" + dir + ": Permission denied");
  // A quote inside a name must come out escaped, so that the list can be pasted into a JSON
  // configuration as it stands.
  s.excluded = {"logs", "a\"b"};
  EXPECT_EQ(tarvo_test::run_unprivileged(scan(s)),
            hint + R"(["logs", "a\"b", "secret"]: čtení adresáře )" + dir + ": Permission denied");
  // Following the advice must really help: with the name excluded, the directory is not opened and
  // the scan passes.
  s.excluded.push_back("secret");
  EXPECT_EQ(tarvo_test::run_unprivileged(scan(s)), "ok");
  fs::permissions(r / "docs/secret", fs::perms(0755));
}

TEST(MirrorRules, TheAdviceForAnUnreadableDirectoryNamesWhereTheListIsSet) {
  TempDir t;
  const fs::path r = fs::canonical(t.path());
  write(r / "docs/secret/b.md", "x");
  fs::permissions(r, fs::perms(0755));
  fs::permissions(r / "docs", fs::perms(0755));
  fs::permissions(r / "docs/secret", fs::perms::none);
  auto s = Settings::with_defaults(r);
  s.excluded = {"logs"};
  // This text goes straight after "excluded_paths" in the message; in the test above, where it is
  // not set, the semicolon follows at once.
  s.excluded_at = "v konfiguraci /etc/tarvo.json";
  auto refused = tarvo_test::run_unprivileged([s] {
    auto m = Mirror::build(s);
    return m ? std::string("ok") : m.error().full();
  });
  // Given back before the skip below can leave the test, so the directory can be listed and
  // removed in either case.
  fs::permissions(r / "docs/secret", fs::perms(0755));
  if (!refused) GTEST_SKIP() << "the test cannot run without the right to read every directory";
  const std::string dir = (r / "docs/secret").string();
  EXPECT_EQ(*refused, "adresář " + dir + " nelze číst; aby ho Server vynechal, přidej \u201Esecret\" do "
                      "excluded_paths v konfiguraci /etc/tarvo.json; zadaný seznam nahrazuje výchozí, napiš proto "
                      "celý: \"excluded_paths\": [\"logs\", \"secret\"]: čtení adresáře " + dir + ": Permission denied");
}

// A directory that holds files but none worth mirroring vanishes, together with its empty
// subdirectories ("only_txt"). One without any files stays, however deep ("hollow"), and an empty
// one stays beside a document ("keeps"). Exclusion applies at every depth and minds the case, so
// "Node_Modules" is kept. Links to files and directories do not appear at all.
TEST(MirrorRules, OutcomesExclusionsAndLinks) {
  TempDir t, outside;
  const fs::path r = t.path();
  write(r / "only_txt/a.txt", "x");
  fs::create_directories(r / "only_txt/empty");
  write(r / "keeps/a.md", "x");
  fs::create_directories(r / "keeps/empty");
  fs::create_directories(r / "hollow/a/b");
  write(r / "node_modules/x.md", "x");
  write(r / "sub/node_modules/x.md", "x");
  write(r / "Node_Modules/x.md", "x");
  write(outside.path() / "secret.md", "secret");
  fs::create_directory_symlink(outside.path(), r / "link");
  fs::create_symlink(outside.path() / "secret.md", r / "alias.md");
  auto m = build(r);
  // "sub" holds only an excluded name: no file met, so it stays as an empty directory.
  EXPECT_EQ(names(m.root), (std::vector<std::string>{"Node_Modules", "hollow", "keeps", "sub"}));
  EXPECT_TRUE((*m.find("sub"))->dir()->children.empty());
  EXPECT_EQ(names(**m.find("keeps")), (std::vector<std::string>{"a.md", "empty"}));
  EXPECT_EQ(names(**m.find("hollow/a")), (std::vector<std::string>{"b"}));

  // The same holds for the root: a tree of nothing but empty directories is a valid mirror and not
  // an error.
  TempDir empties;
  fs::create_directories(empties.path() / "a/b");
  auto e = build(empties.path());
  EXPECT_EQ(names(e.root), (std::vector<std::string>{"a"}));
}

TEST(MirrorRules, FifoIsNeverOpened) {
  TempDir t;
  write(t.path() / "a.md", "a");
  // The name alone would pass as a document, so the entry's type has to be what keeps it out.
  ASSERT_EQ(::mkfifo((t.path() / "x.md").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo((t.path() / "fifo_only").c_str(), 0644), 0);
  auto m = build(t.path());  // would hang if the FIFO were opened
  EXPECT_EQ(names(m.root), (std::vector<std::string>{"a.md"}));
  // The public per-file entry point refuses it too.
  Cache c;
  // Nothing is remembered for this path, so the call has to turn to the disk, and it must find out
  // the kind of entry without waiting for a writer.
  auto h = c.hash((t.path() / "x.md").string(), {}, 0);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().full(), testing::HasSubstr("není to obyčejný soubor"));
}

TEST(MirrorRules, TestResultsWindow) {
  TempDir t;
  const fs::path r = t.path();
  for (int i = 0; i < 25; ++i) {
    // Two digits make name order equal number order, and the times rise with the number, so the
    // newest files are also the highest names.
    auto p = r / "tests/results/unit" / fmt::format("r{:02}.xml", i);
    write(p, "x");
    set_mtime(p, 1000000 + i);
  }
  // r04 and r05 tie at the edge of the window: the higher name stays.
  set_mtime(r / "tests/results/unit/r04.xml", 1000005);
  fs::create_directories(r / "tests/results/unit/sub");
  write(r / "tests/results/unit/sub/keep.md", "x");
  for (int i = 0; i < 25; ++i) {
    write(r / "tests/results" / fmt::format("top{:02}.xml", i), "x");
    write(r / "tests/results/unit/deep" / fmt::format("d{:02}.xml", i), "x");
  }
  // The window of 20 applies to the files directly in a directory one level below tests/results.
  // Files in tests/results itself and two levels below are kept whole, 25 each, and subdirectories
  // do not count towards the 20.
  auto m = build(r);
  auto unit = names(**m.find("tests/results/unit"));
  std::vector<std::string> want;
  // r24 down to r06 are 19 files, which leaves one place for r04 and r05, both at 1000005; the
  // higher name takes it.
  for (int i = 5; i < 25; ++i) want.push_back(fmt::format("r{:02}.xml", i));
  want.push_back("deep");
  want.push_back("sub");
  std::sort(want.begin(), want.end());
  auto files = std::count_if(unit.begin(), unit.end(), [](auto& n) { return n.ends_with(".xml"); });
  EXPECT_EQ(files, 20);
  EXPECT_EQ(unit, want);
  EXPECT_EQ(names(**m.find("tests/results/unit/deep")).size(), 25u);
  EXPECT_EQ(names(**m.find("tests/results")).size(), 26u);

  auto s = Settings::with_defaults(r);
  // Zero switches the window off: all 25 files and the two subdirectories make 27 names.
  s.window = 0;
  EXPECT_EQ(names(**build(r, s).find("tests/results/unit")).size(), 27u);
}

TEST(MirrorScan, RescanReusesAndNoticesChanges) {
  TempDir t;
  const fs::path r = t.path();
  write(r / "a.md", "one");
  write(r / "d/b.md", "two");
  auto m = build(r);
  auto first = m.root_hash();
  EXPECT_EQ(cached_files(m.cache), 2u);

  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ(m.root_hash(), first);

  // Touching keeps the hash (re-read); rename changes the parent only by name.
  set_mtime(r / "a.md", 12345);
  auto h = m.recompute();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, first);
  // The record must take over the new time even though the hash stayed the same; otherwise each
  // later rescan would read the file again.
  EXPECT_EQ(cached(m.cache, r / "a.md")->mtime.sec, 12345);
  auto b = (*m.find("d/b.md"))->hash();
  fs::rename(r / "d/b.md", r / "d/c.md");
  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ((*m.find("d/c.md"))->hash(), b);
  EXPECT_NE(m.root_hash(), first);
  // The record of the old name is gone and that of the new one has taken its place, so the count
  // does not grow with renames.
  EXPECT_EQ(cached_files(m.cache), 2u);
  EXPECT_EQ(cached(m.cache, r / "d/b.md"), nullptr);

  // Same size and mtime: the remembered hash is believed without reading.
  Cache c;
  Hash fake{};
  fake[0] = 7;
  // No such file exists on the disk, so a successful answer below can only come from memory.
  c.old[r.string()].files.emplace_back("gone.md", CacheEntry{{5, 6}, 3, fake});
  auto reused = c.hash((r / "gone.md").string(), {5, 6}, 3);
  ASSERT_TRUE(reused.ok());
  EXPECT_EQ(*reused, fake);
  // A record that was used moves from `old` to `next`. What is left in `old` at the end belongs to
  // files the scan did not meet.
  EXPECT_EQ(cached_files(c.old), 0u);
  EXPECT_EQ(cached_files(c.next), 1u);
  // The time differs in its second part and the record has left `old`, so the file has to be
  // opened, which fails because it does not exist.
  auto reread = c.hash((r / "gone.md").string(), {5, 7}, 3);
  ASSERT_FALSE(reread.ok());
  EXPECT_THAT(reread.error().full(), testing::StartsWith("otevření " + (r / "gone.md").string()));
}

TEST(MirrorScan, RescanRemembersWhatAFreshScanWould) {
  // A rescan keeps the record of an unchanged directory as it was and builds
  // a changed one anew: either way tree and record are those of a first scan.
  TempDir t;
  const fs::path r = t.path();
  // Contents are one digit, so each file is one byte long. A step below relies on that when it
  // replaces f03.md with another single byte and changes only the time.
  auto fill = [&](const fs::path& d, int n) {
    for (int i = 0; i < n; ++i) write(d / fmt::format("f{:02}.md", i), fmt::format("{}", i % 10));
  };
  // An empty `keep` matches no file name, so everything goes. The directory must hold nothing but
  // files, as fs::remove refuses a directory that is not empty.
  auto remove_files = [&](const fs::path& d, const std::string& keep) {
    for (const auto& e : fs::directory_iterator(d))
      if (e.path().filename() != keep) fs::remove(e.path());
  };
  fill(r / "x/d", 12);
  fill(r / "x/e", 3);
  fill(r / "y/f", 12);
  auto m = build(r);
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a file added", [&] { write(r / "x/d/new.md", "n"); }},
      {"a file removed", [&] { fs::remove(r / "x/d/f05.md"); }},
      {"same size, other mtime", [&] { write(r / "y/f/f03.md", "X"); set_mtime(r / "y/f/f03.md", 777); }},
      {"a file renamed", [&] { fs::rename(r / "y/f/f04.md", r / "y/f/g04.md"); }},
      {"all files but one removed", [&] { remove_files(r / "y/f", "f07.md"); }},
      {"a directory emptied", [&] { remove_files(r / "x/e", ""); }},
      {"a directory added", [&] { fill(r / "y/g", 10); }},
      // Directories of documents only, beside which something else appears:
      // their hashes must be worked out anew.
      {"a placeholder beside the documents", [&] { write(r / "x/d/pic.png", "p"); }},
      {"an empty directory beside the documents", [&] { fs::create_directories(r / "y/f/empty"); }},
      {"a subdirectory beside the documents", [&] { fill(r / "y/g/sub", 1); }},
      {"a file that is no document", [&] { write(r / "x/e/notes.txt", "t"); }},
  };
  // The changes add up on one tree, so their order matters: y/g, for instance, has to exist before
  // a subdirectory is put into it.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    change();
    ASSERT_TRUE(m.recompute().ok());
    // Built without any memory, this is the answer a rescan must reach. Comparing the cache as
    // well catches a wrong record that would only do harm at the next rescan.
    auto fresh = build(r);
    EXPECT_EQ(m.root, fresh.root);
    EXPECT_EQ(m.cache, fresh.cache);
  }

  // Remembered in another order than the listing gives: still believed
  // without reading, and remembered again in the listing's order.
  const std::string dir = (r / "x/d").string();
  auto& files = m.cache.at(dir).files;
  std::reverse(files.begin(), files.end());
  Hash fake{};
  fake[0] = 9;
  // A hash no read would produce: if it turns up in the tree, the record was believed and the file
  // left unread. The disk is unchanged, so size and time still match.
  files[1].second.hash = fake;
  // Copied, because `files` refers into the cache that recompute works on.
  const std::string faked = files[1].first;
  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ((*m.find("x/d/" + faked))->hash(), fake);
  auto fresh = build(r);
  auto names_of = [](const DirCache& d) {
    std::vector<std::string> out;
    for (const auto& [n, _] : d.files) out.push_back(n);
    return out;
  };
  EXPECT_EQ(names_of(m.cache.at(dir)), names_of(fresh.cache.at(dir)));
}

TEST(MirrorScan, RescanLeavesTheOldTreeAsItWas) {
  // A rescan shares the children of unchanged directories with the tree
  // before it (which readers may still hold) and with what it remembers;
  // placeholders go into such a shared directory. No tree may see another
  // change, and each rescan must still agree with a first scan.
  TempDir t;
  const fs::path r = t.path();
  for (auto d : {"x/d", "x/e", "y/f", "z"})
    for (int i = 0; i < 12; ++i) write(r / d / fmt::format("f{:02}.md", i), fmt::format("{}{}", d, i));
  auto s = Settings::with_defaults(r);
  // Placeholders are given by path and size, and no such files exist on the disk. They join
  // directories that have real files and may be shared with an older tree.
  s.not_transferred = {{"x/d/ghost.md", 5}, {"z/ghost.md", 6}};
  auto m = build(r, s);
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"nothing", [] {}},
      {"a file added beside a placeholder", [&] { write(r / "x/d/new.md", "n"); }},
      {"a file changed", [&] { write(r / "y/f/f03.md", "changed"); }},
      {"a file removed", [&] { fs::remove(r / "z/f05.md"); }},
      {"the file listed last removed", [&] {
         // Takes the file that comes last in the listing's own order, which need not be the last
         // by name, so the change falls at the very end of what the scan reads.
         fs::path last;
         for (const auto& e : fs::directory_iterator(r / "y/f")) last = e.path();
         fs::remove(last);
       }},
      {"a subdirectory added", [&] { write(r / "x/e/sub/a.md", "a"); }},
      {"another placeholder", [&] { s.not_transferred["z/other.md"] = 7; }},
      {"the placeholders dropped", [&] { s.not_transferred.clear(); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    // Plays the reader that still holds the tree from before the rescan. The copy shares its
    // children with m.root.
    const Node held = m.root;
    // Built separately from the disk before the change, so it has nothing in common with `held`
    // and shows what that tree must still look like afterwards.
    const Node as_it_was = build(r, s).root;
    change();
    // Two of the changes alter the settings and not the disk, so the settings must be handed over
    // before each rescan.
    m.settings = s;
    ASSERT_TRUE(m.recompute().ok());
    EXPECT_EQ(held, as_it_was);
    auto fresh = build(r, s);
    EXPECT_EQ(m.root, fresh.root);
    EXPECT_EQ(m.cache, fresh.cache);
    // The placeholder must survive each rescan as long as the settings name it, and disappear once
    // they are cleared in the last step.
    EXPECT_EQ(m.find("x/d/ghost.md").ok(), !s.not_transferred.empty());
  }
}

// When a rescan fails, the tree stays usable as it last was, but the remembered files are gone, so
// the next scan that succeeds has to read and hash everything again. A first build has no tree to
// fall back on and reports the error.
TEST(MirrorScan, FailedRescanKeepsTreeAndDropsCache) {
  TempDir t;
  write(t.path() / "a/b.md", "x");
  auto m = build(t.path());
  auto before = m.root_hash();
  fs::remove_all(t.path());
  auto h = m.recompute();
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().full(), testing::StartsWith("čtení adresáře "));
  EXPECT_EQ(m.root_hash(), before);
  EXPECT_TRUE(m.cache.empty());
  EXPECT_FALSE(Mirror::build(Settings::with_defaults(t.path())).ok());
}

TEST(MirrorScan, NotTransferredPlaceholders) {
  TempDir t;
  write(t.path() / "file.md", "x");
  auto s = Settings::with_defaults(t.path());
  // One placeholder needs a directory that does not exist and gets it created. One lies below an
  // ordinary file and is passed over, so the file stays as it is. The last has no name at all and
  // must not harm the root.
  s.not_transferred = {{"new/doc.md", 5}, {"file.md/inner.md", 9}, {"/", 1}};
  auto m = build(t.path(), s);
  const File* doc = (*m.find("new/doc.md"))->file();
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->not_transferred);
  EXPECT_EQ(doc->hash, large_hash(5));
  // Adding a placeholder changes the layout of its directory and of every directory above it, so
  // their hashes must be worked out after it is in place.
  EXPECT_EQ((*m.find("new"))->hash(), dir_hash((*m.find("new"))->dir()->children));
  EXPECT_EQ(m.root_hash(), dir_hash(m.root.dir()->children));
  EXPECT_FALSE((*m.find("file.md"))->file()->not_transferred);
}

TEST(MirrorQuery, FindAndListing) {
  TempDir t;
  const fs::path r = t.path();
  write(r / "a.md", "a");
  write(r / "docs/b.md", "b");
  write(r / "docs/deep/c.md", "c");
  fs::create_directories(r / "docs/none");
  auto m = build(r);
  EXPECT_EQ(*m.find(""), &m.root);
  // Slashes alone name no child, so this leads to the root node itself; the comparison is by
  // address, not by content.
  EXPECT_EQ(*m.find("///"), &m.root);
  EXPECT_EQ(error_of(m.find("a.md/x").error()), "a.md/x vede skrz soubor");
  EXPECT_EQ(error_of(m.find("nope").error()), "uzel nope neexistuje");
  EXPECT_EQ(error_of(m.node_items("a.md", 100).error()), "a.md není adresář");

  // The directory's own children come first, and the contents of its subdirectories follow, with
  // names relative to the directory asked for: "deep/c.md", not "docs/deep/c.md".
  auto docs = m.node_items("docs", 262144);
  ASSERT_TRUE(docs.ok());
  std::vector<std::string> got;
  for (const auto& i : *docs) got.push_back(i.name);
  EXPECT_EQ(got, (std::vector<std::string>{"b.md", "deep", "none", "deep/c.md"}));
  // For a directory the size is the number of its direct children: "deep" has one.
  EXPECT_EQ((*docs)[1].size, 1u);
  EXPECT_FALSE((*docs)[1].not_expanded);
  EXPECT_TRUE(m.node_items("docs/none", 0)->empty());

  // The limit governs how far subdirectories are unfolded. The direct children are listed even at
  // 0, and the directories among them are marked not_expanded so that the caller knows to ask
  // again.
  auto top = m.node_items("", 0);
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[1].name, "docs");
  EXPECT_EQ((*top)[1].kind, ItemKind::Directory);
  EXPECT_EQ((*top)[1].size, 3u);
  EXPECT_TRUE((*top)[1].not_expanded);
  auto small = m.node_items("docs", 0);
  ASSERT_EQ(small->size(), 3u);
  EXPECT_TRUE((*small)[1].not_expanded);
  EXPECT_TRUE((*small)[2].not_expanded);  // empty directories too
}

TEST(MirrorQuery, PathChecks) {
  TempDir t;
  const fs::path r = t.path();
  write(r / "a.md", "a");
  write(r / "big.md", std::string(20, 'x'));
  write(r / "docs/b.md", "b");
  fs::create_directories(r / "tests/results/unit");
  auto s = Settings::with_defaults(r);
  s.document_limit = 10;
  auto m = build(r, s);

  // `what` picks the method: "doc" for document_path, "create" for path_for_create, anything else
  // for path_for_dir. Neither of the last two makes up for a missing parent directory. The case
  // with a NUL inside gives its lengths explicitly, as a plain literal would end at the NUL; the
  // 38 counts bytes, two of them for the accented letter.
  struct Case {
    std::string what, path, expected;  // expected: "" for success
  } cases[] = {
      {"doc", "../a.md", "cesta ../a.md obsahuje nepovolený prvek"},
      {"doc", "/etc/passwd", "cesta /etc/passwd obsahuje nepovolený prvek"},
      {"doc", "./a.md", "cesta ./a.md obsahuje nepovolený prvek"},
      {"doc", std::string("a\0.md", 5), std::string("cesta a\0.md obsahuje nepovolený prvek", 38)},
      {"doc", "docs", "docs je adresář"},
      {"doc", "big.md", "big.md přesahuje mez 10 B"},
      {"doc", "docs/b.md", ""},
      {"doc", "docs/./b.md", "uzel docs/./b.md neexistuje"},  // passes the check, not the tree
      {"create", "x.txt", "x.txt není Dokument, který zrcadlo přenáší"},
      {"create", "node_modules/x.md", "do node_modules zrcadlo nezasahuje"},
      {"create", "docs/node_modules.md", ""},
      {"create", "tests/results/unit/r.xml", ""},
      {"create", "a.md", "a.md už existuje"},
      {"create", "missing/x.md", "adresář " + (r / "missing").string() + " neexistuje"},
      {"create", "a.md/x.md", "adresář " + (r / "a.md").string() + " neexistuje"},
      {"create", "", "prázdná cesta"},
      {"dir", "node_modules", "do node_modules zrcadlo nezasahuje"},
      {"dir", "docs", "docs už existuje"},
      {"dir", "new/sub", "adresář " + (r / "new").string() + " neexistuje"},
      {"dir", "new", ""},
  };
  for (const auto& c : cases) {
    kernel::Result<fs::path> got = c.what == "doc"      ? m.document_path(c.path)
                                   : c.what == "create" ? m.path_for_create(c.path)
                                                        : m.path_for_dir(c.path);
    if (c.expected.empty()) {
      EXPECT_TRUE(got.ok()) << c.path << ": " << (got.ok() ? "" : got.error().full());
    } else {
      // Stops the test at a path that was wrongly accepted, as there would be no error to read on
      // the next line.
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.error().full(), c.expected);
    }
  }
  // A path that passes comes back joined to the root, ready to be opened.
  EXPECT_EQ(*m.path_for_create("docs/c.md"), r / "docs/c.md");
  EXPECT_EQ(*m.document_path("docs/b.md"), r / "docs/b.md");
}

TEST(MirrorQuery, LinksAreRefusedAndNothingOutsideIsTouched) {
  TempDir t, outside;
  const fs::path r = t.path();
  write(outside.path() / "x.md", "outside");
  fs::create_directory_symlink(outside.path(), r / "out");
  fs::create_symlink(outside.path() / "x.md", r / "alias.md");
  auto m = build(r);
  // Three cases: an existing file behind a linked directory, a new name behind it, and a link as
  // the last part of the path. Each must be refused as a link before anything is said about
  // existence.
  for (auto path : {"out/x.md", "out/new.md", "alias.md"}) {
    auto c = m.path_for_create(path);
    ASSERT_FALSE(c.ok());
    EXPECT_THAT(c.error().full(), testing::HasSubstr("symbolický odkaz")) << path;
  }
  EXPECT_THAT(m.path_for_dir("out/new").error().full(), testing::HasSubstr("symbolický odkaz"));
  EXPECT_THAT(m.path_for_dir("out").error().full(), testing::HasSubstr("symbolický odkaz"));
  // The one entry is the x.md from the start: the checks created nothing behind the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST(MirrorQuery, Compare) {
  // Only the first byte of the hash is set, so equal numbers stand for equal content.
  auto item = [](std::string name, ItemKind kind, std::uint8_t h, bool not_expanded = false,
                 bool not_transferred = false) {
    Item i;
    i.name = std::move(name);
    i.kind = kind;
    i.hash[0] = h;
    i.not_expanded = not_expanded;
    i.not_transferred = not_transferred;
    return i;
  };
  using K = ItemKind;
  std::vector<Item> remote = {item("a.md", K::File, 1), item("d", K::Directory, 2),
                              item("e", K::Directory, 3, true), item("big.png", K::File, 4, false, true),
                              item("d/x.md", K::File, 5)};
  // Equal hashes settle it: not even the unexpanded "e" needs asking for, nor the placeholder
  // fetching.
  EXPECT_EQ(compare(remote, remote), Diff{});
  std::vector<Item> local = {item("a.md", K::File, 9), item("old.md", K::File, 1),
                             item("d", K::Directory, 8), item("d/gone.md", K::File, 1),
                             item("e/kept.md", K::File, 1), item("d/x.md", K::File, 5)};
  // "a.md" differs, so it is fetched. "d" differs too, but the remote side lists its contents, so
  // only those are compared. "big.png" is missing locally but is a placeholder and is not fetched.
  // "e" must be expanded first, and until then "e/kept.md" may not be removed, as nobody knows yet
  // whether the remote side has it.
  auto d = compare(local, remote);
  EXPECT_EQ(d.expand, (std::vector<std::string>{"e"}));
  EXPECT_EQ(d.fetch, (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(d.remove, (std::vector<std::string>{"old.md", "d/gone.md"}));
}

TEST(MirrorRules, NamesThatAreNotUtf8AreLeftOut) {
  // "bad\xff.md" would be shown as "bad\uFFFD.md" and collide with the file
  // really named so: only the real one is listed, and it is the one served.
  TempDir t;
  write(t.path() / "bad\xff.md", "lossy");
  write(t.path() / "bad\xef\xbf\xbd.md", "real");
  write(t.path() / "d\xfe/in.md", "x");
  write(t.path() / "ok.md", "x");
  tarvo_test::LogCapture logs;
  auto m = build(t.path());
  EXPECT_EQ(names(m.root), (std::vector<std::string>{"bad\xef\xbf\xbd.md", "ok.md"}));
  auto p = m.document_path("bad\xef\xbf\xbd.md");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(tarvo_test::read(*p), "real");
  // The directory with the bad name counts as one entry; the file inside it is not counted
  // separately because the scan does not go in.
  EXPECT_EQ(logs.count("mirror: vynecháno 2 položek, jejichž název není platné UTF-8"), 1u);
}

TEST(MirrorRules, WhatIsLeftOutIsSaidOnceUntilItComesAgain) {
  TempDir t;
  write(t.path() / "ok.md", "x");
  write(t.path() / "bad\xff.md", "x");
  write(t.path() / "d/bad\xfe/in.md", "x");
  tarvo_test::LogCapture logs;
  // Matches the part common to all such warnings, whatever the count, and so tells how many were
  // written in total.
  auto said = [&] { return logs.count("jejichž název není platné UTF-8"); };
  auto m = build(t.path());
  EXPECT_EQ(logs.count("mirror: vynecháno 2 položek, jejichž název není platné UTF-8"), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ(said(), 1u);
  // A new one is said alone; one gone and back is new again.
  write(t.path() / "d/also\xfd.md", "x");
  fs::remove(t.path() / "bad\xff.md");
  ASSERT_TRUE(m.recompute().ok());
  // The count is 1 although two bad names are on the disk: the one below "d" was announced by the
  // first scan and is not repeated. The path is shown with U+FFFD in place of the bad byte.
  EXPECT_EQ(logs.count("mirror: vynecháno 1 položek, jejichž název není platné UTF-8 (první: " +
                       (t.path() / "d/also\uFFFD.md").string() + ")"),
            1u);
  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ(said(), 2u);
  // The rescans in between did not meet this name, so it was forgotten and is announced again on
  // its return.
  write(t.path() / "bad\xff.md", "x");
  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ(logs.count("mirror: vynecháno 1 položek, jejichž název není platné UTF-8 (první: " +
                       (t.path() / "bad\uFFFD.md").string() + ")"),
            1u);
  EXPECT_EQ(said(), 3u);
}

namespace {

/// Makes a chain of `depth` directories "c/c/…" below `top`, one level at a
/// time through descriptors (the full path is far beyond PATH_MAX).
void make_chain(const fs::path& top, int depth, const std::string& leaf_file) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // Each level is opened relative to the one above, which is then closed, so at most two
  // descriptors are open however deep the chain gets.
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "c", 0755), 0);
    int sub = ::openat(fd, "c", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(sub, 0);
    fd = sub;
  }
  int f = ::openat(fd, leaf_file.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::write(f, "x", 1), 1);
  ::close(f);
  ::close(fd);
}

/// Removes such a chain from the bottom up, climbing through "..": remove_all
/// would hold one descriptor per level.
void remove_chain(const fs::path& top) {
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int levels = 0;
  // Goes down until a directory has no "c" and counts the steps; the climb back needs that count
  // to stop at `top`.
  for (int sub; (sub = ::openat(fd, "c", O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) >= 0; ++levels) {
    ::close(fd);
    fd = sub;
  }
  for (; levels > 0; --levels) {
    // The directory is listed through its descriptor, as its real path would be too long to open.
    // Files must go first, because a directory can only be removed empty.
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/self/fd/{}", fd)))
      if (!e.is_directory()) fs::remove(e.path());
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(up, 0);
    fd = up;
    // "c" is removed from its parent after the climb. Files in `top` itself are left alone, as the
    // loop ends on reaching it.
    ASSERT_EQ(::unlinkat(fd, "c", AT_REMOVEDIR), 0) << levels;
  }
  ::close(fd);
}

}  // namespace

TEST(MirrorScan, DeepChainIsCutWithOneWarning) {
  // A chain far deeper than any stack: the scan and the rescan must finish,
  // keep the levels within the bound and leave out the rest with one warning.
  // On tmpfs where there is one: 20 000 directories come and go there at once.
  TempDir t("deep", fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  make_chain(t.path(), 20000, "deep.md");
  fs::path shallow = t.path();
  // This is the hundredth level, the last one the scan may enter, so the file put there shows that
  // the bound is not one too low.
  for (int i = 0; i < 100; ++i) shallow /= "c";
  write(shallow / "at100.md", "x");
  write(t.path() / "top.md", "x");
  {
    tarvo_test::LogCapture logs;
    auto m = build(t.path());
    // The count is 1 and not some 19 900: the directory at level 101 is left out as a whole, and
    // what lies below it is not looked at.
    EXPECT_EQ(logs.count("mirror: vynecháno 1 adresářů hlouběji než 100 úrovní"), 1u);
    std::string rel = "c";
    for (int i = 1; i < 100; ++i) rel += "/c";
    EXPECT_TRUE(m.find(rel + "/at100.md").ok());
    // One "c" and 99 more make level 100; the next one is already cut off.
    EXPECT_FALSE(m.find(rel + "/c").ok());
    ASSERT_TRUE(m.recompute().ok());
    EXPECT_TRUE(m.find(rel + "/at100.md").ok());
    EXPECT_EQ(logs.count("mirror: vynecháno 1 adresářů hlouběji než 100 úrovní"), 1u);  // said once
  }
  remove_chain(t.path());
  EXPECT_FALSE(fs::exists(t.path() / "c"));
}

TEST(MirrorScan, ParallelScanEqualsOneWalk) {
  // Subtrees two levels down are scanned on several threads; the tree and the
  // remembered files must be those of a single sequential walk.
  TempDir t;
  const fs::path r = t.path();
  // Enough directories on both levels that every phase runs on several threads.
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 9; ++b)
      for (int f = 0; f < 3; ++f) write(r / fmt::format("a{}/b{}/c/f{}.md", a, b, f), fmt::format("{}{}{}", a, b, f));
  write(r / "a0/only.txt", "x");
  write(r / "a1/b9/x.txt", "x");               // vanishes: nothing mirrored
  fs::create_directories(r / "a2/empty/deeper");  // kept: no files at all
  write(r / "a3/node_modules/x.md", "x");
  for (int i = 0; i < 25; ++i) write(r / "tests/results" / fmt::format("r{:02}.xml", i), "x");
  // Directories one level down without subdirectories are scanned ahead whole.
  write(r / "flat/doc.md", "x");
  write(r / "lone/x.txt", "x");  // vanishes
  // Names left out in several scans ahead and in the root: one warning,
  // naming the one a single walk meets first.
  for (auto bad : {"a4/b2/c/bad\xff.md", "flat/bad\xfe.md", "bad\xfd.md", "a7/bad\xfc/x.md"}) write(r / bad, "x");
  auto warnings = [](const tarvo_test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& l : logs.lines())
      if (l.starts_with("warning")) out.push_back(l);
    return out;
  };
  std::vector<std::string> parallel_warnings, seq_warnings;
  Mirror m;
  {
    // Each scan gets its own capture, so its warnings can be compared without mixing in those of
    // the other.
    tarvo_test::LogCapture logs;
    m = build(r);
    parallel_warnings = warnings(logs);
  }
  Cache c;
  // Only a starting value, so that the result can be assigned inside the block below and used
  // after it.
  kernel::Result<std::pair<Node, Outcome>> seq = kernel::Error("");
  {
    tarvo_test::LogCapture logs;
    // The sequential walk uses the settings of the parallel one and an empty cache, so neither can
    // profit from what the other remembered.
    seq = build_node(m.settings, r, "", c);
    seq_warnings = warnings(logs);
  }
  ASSERT_TRUE(seq.ok());
  EXPECT_EQ(m.root, seq->first);
  // A walk called directly leaves what it has seen in `next`, so that is what corresponds to the
  // finished mirror's cache.
  EXPECT_EQ(m.cache, c.next);
  // 243 files in the nine by nine directories, 25 results and flat/doc.md make 269. Excluded,
  // unmirrored and badly named files leave no record.
  EXPECT_EQ(cached_files(m.cache), 9u * 9 * 3 + 25 + 1);
  EXPECT_EQ(parallel_warnings, seq_warnings);
  // Four bad names met in different parts of the scan must be gathered into a single warning, not
  // one per thread or directory.
  ASSERT_EQ(parallel_warnings.size(), 1u);
  EXPECT_THAT(parallel_warnings[0], testing::HasSubstr("vynecháno 4 položek"));
  EXPECT_EQ(m.find("a1/b9").ok(), false);
  EXPECT_EQ(m.find("lone").ok(), false);
  EXPECT_TRUE(m.find("flat/doc.md").ok());
  EXPECT_TRUE(m.find("a2/empty/deeper").ok());
  // And a rescan with the cache gives the same again.
  ASSERT_TRUE(m.recompute().ok());
  EXPECT_EQ(m.root, seq->first);
}

namespace {

TEST(MirrorScan, ProgressCountsDocumentsAndTheBytesReadToHashThem) {
  TempDir t;
  const fs::path r = t.path();
  // Enough directories that the parallel phase adds from several threads.
  for (int a = 0; a < 9; ++a)
    for (int b = 0; b < 9; ++b)
      for (int f = 0; f < 3; ++f) write(r / fmt::format("a{}/b{}/c/f{}.md", a, b, f), "abc");
  write(r / "photo.png", "0123456789");  // a placeholder: counted, never read
  write(r / "notes.txt", "no document");
  // 243 documents and the picture make 244. The 243 files have three bytes each, so 729 bytes are
  // read; the picture adds nothing to that, and notes.txt counts in neither.
  const std::uint64_t documents = 9 * 9 * 3 + 1, read = 9 * 9 * 3 * 3;

  std::mutex m;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  kernel::mirror::Progress every_directory(std::chrono::seconds(0), [&](std::uint64_t d, std::uint64_t b) {
    // The report can come from several scanning threads, so the list needs the lock.
    std::lock_guard lock(m);
    reports.emplace_back(d, b);
  });
  auto first = kernel::mirror::scan(Settings::with_defaults(r), {}, &every_directory);
  ASSERT_TRUE(first.ok()) << first.error().full();
  EXPECT_EQ(every_directory.documents(), documents);
  EXPECT_EQ(every_directory.read_bytes(), read);
  ASSERT_FALSE(reports.empty());
  // Only upper bounds are checked: reports from different threads need not arrive in rising order.
  for (auto [d, b] : reports) {
    EXPECT_LE(d, documents);
    EXPECT_LE(b, read);
  }

  // Remembered hashes are not read again; a long interval reports nothing.
  std::size_t calls = 0;
  kernel::mirror::Progress hourly(std::chrono::hours(1), [&](std::uint64_t, std::uint64_t) { ++calls; });
  // Only the remembered files are moved out; first->root stays intact for the comparison at the
  // end.
  auto again = kernel::mirror::scan(Settings::with_defaults(r), std::move(first->remembered), &hourly);
  ASSERT_TRUE(again.ok());
  // The documents are counted in full although no file had to be read: the two numbers are
  // independent of each other.
  EXPECT_EQ(hourly.documents(), documents);
  EXPECT_EQ(hourly.read_bytes(), 0u);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(again->root, first->root);
}

}  // namespace
