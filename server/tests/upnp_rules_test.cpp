// The text rules of the router exchange and the public-address rule: no network.
#include "server/src/upnp.hpp"

#include <gtest/gtest.h>

namespace {

namespace upnp = server::upnp;
using upnp::Url;

// Table-driven checks pin the pure functions that take apart router text and judge an address:
// splitting a URL, finding a header, cutting out an element's text and telling public addresses
// from others. They share no state and can run in any order. A text that does not fit gives
// nullopt, which is kept distinct from an empty value.
TEST(UpnpUrl, SplitsHostPortAndPath) {
  struct Case {
    std::string_view url;
    std::optional<Url> expected;
  };
  // An absent port becomes 80 and an absent path "/". Port 0 is accepted, 65535 is the highest,
  // and the scheme must be lower-case "http". For "[fe80::1]/d.xml" the last colon leaves "1]" as
  // the port, which is no number, so the URL is refused.
  const Case cases[] = {
      {"http://192.168.1.1/desc.xml", Url{"192.168.1.1", 80, "/desc.xml"}},
      {"http://192.168.1.1:5000", Url{"192.168.1.1", 5000, "/"}},
      {"http://192.168.1.1:5000/rootDesc.xml?x=1", Url{"192.168.1.1", 5000, "/rootDesc.xml?x=1"}},
      {"http://router.local:0/a/b", Url{"router.local", 0, "/a/b"}},
      {"http://[fe80::1]:49152/d.xml", Url{"[fe80::1]", 49152, "/d.xml"}},
      // The last ":" splits the port even inside brackets: a bracketed literal needs a port.
      {"http://[fe80::1]/d.xml", std::nullopt},
      {"http://host:65535/", Url{"host", 65535, "/"}},
      {"http://host:99999/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host:/x", std::nullopt},
      {"http://host:8o/x", std::nullopt},
      {"http://host:-1/x", std::nullopt},
      {"HTTP://192.168.1.1/desc.xml", std::nullopt},
      {"https://192.168.1.1/desc.xml", std::nullopt},
      {"ftp://192.168.1.1/desc.xml", std::nullopt},
      {"192.168.1.1/desc.xml", std::nullopt},
      // What would reshape our request line or HOST header is refused.
      {"http://192.168.1.1:5000/root desc.xml", std::nullopt},
      {"http://192.168.1.1:5000/x\r\nX-Evil: 1", std::nullopt},
      {"http://evil host/x", std::nullopt},
      {"http://host\t/x", std::nullopt},
      {"http://host/x\x7f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(upnp::parse_output(c.url), c.expected) << c.url;
}

TEST(UpnpHeader, FindsTheFirstLineByNameIgnoringCase) {
  const std::string_view answer =
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nlocation:  http://a/1 \r\nLOCATION: http://b/2\r\n\r\n";
  // The first matching line wins over the later LOCATION, and the blanks around its value are cut
  // off.
  EXPECT_EQ(upnp::header(answer, "LOCATION"), "http://a/1");
  EXPECT_EQ(upnp::header(answer, "Cache-Control"), "max-age=120");
  EXPECT_EQ(upnp::header("Location : http://c/3\n", "LOCATION"), "http://c/3");
  EXPECT_EQ(upnp::header("X: a:b:c\r\n", "x"), "a:b:c");
  // A line without a colon is skipped, and a header that is present but empty yields "" where a
  // missing one yields nullopt.
  EXPECT_EQ(upnp::header("no colon here\r\nST:\r\n", "ST"), "");
  EXPECT_EQ(upnp::header("LOCATIONS: x\r\nLOC: y\r\n", "LOCATION"), std::nullopt);
  EXPECT_EQ(upnp::header("", "LOCATION"), std::nullopt);
  // The value is a slice of the text.
  auto v = upnp::header(answer, "LOCATION");
  ASSERT_TRUE(v);
  // The pointers must lie inside `answer`, so a caller has to keep the reply text alive as long as
  // it uses the value.
  EXPECT_GE(v->data(), answer.data());
  EXPECT_LE(v->data() + v->size(), answer.data() + answer.size());
}

TEST(UpnpBetween, TakesTheTextOfTheFirstPlainElement) {
  // Unlike header values, element text keeps its blanks; a caller that parses it has to trim. Tags
  // with attributes or prefixes, or in another case, do not match.
  EXPECT_EQ(upnp::between("<a><b> x </b><b>y</b></a>", "b"), " x ");
  EXPECT_EQ(upnp::between("<b></b>", "b"), "");
  EXPECT_EQ(upnp::between("<b attr=\"1\">x</b>", "b"), std::nullopt);
  EXPECT_EQ(upnp::between("<u:b>x</u:b>", "b"), std::nullopt);
  EXPECT_EQ(upnp::between("<B>x</B>", "b"), std::nullopt);
  EXPECT_EQ(upnp::between("<b>x", "b"), std::nullopt);
  EXPECT_EQ(upnp::between("</b><b>", "b"), std::nullopt);
  EXPECT_EQ(upnp::between("<controlURL>/ctl</controlURL>", "controlURL"), "/ctl");
}

TEST(UpnpPublicAddress, PrivateAndSharedRangesAreNotPublic) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      {"0.0.0.0", false},         {"0.0.0.1", true},          {"10.0.0.1", false},
      {"10.255.255.255", false},  {"11.0.0.1", true},         {"127.0.0.1", false},
      {"169.254.1.1", false},     {"169.253.1.1", true},      {"172.16.0.1", false},
      {"172.31.255.255", false},  {"172.32.0.1", true},       {"172.15.255.255", true},
      {"192.168.1.1", false},     {"192.169.0.1", true},      {"100.64.0.1", false},
      {"100.127.255.255", false}, {"100.128.0.1", true},      {"100.63.255.255", true},
      {"203.0.113.9", true},      {"224.0.0.1", true},        {"255.255.255.255", true},
      {"::", false},              {"::1", false},             {"2001:db8::1", true},
      {"fe80::1", true},          {"fd00::1", true},          {"::ffff:10.0.0.1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upnp::is_public(boost::asio::ip::make_address(c.address)), c.is_public) << c.address;
}

}  // namespace
