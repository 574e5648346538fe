#include "server/src/agent.hpp"

#include <gtest/gtest.h>

namespace {

using namespace server::agent;

const std::string kConv = "0123456789abcdef0123456789abcdef";

std::string encoded(const ToAgent& m) {
  auto r = encode(m);
  EXPECT_TRUE(r.ok()) << r.error().full();
  return r.ok() ? *r : std::string();
}

TEST(AgentEncode, PromptIsCompactWithKeysInOrder) {
  ToAgent::Prompt p{.conversation = kConv, .request_id = 7, .text = "a\nb \"q\"\tž"};
  EXPECT_EQ(encoded(p), "{\"type\":\"prompt\",\"conversation\":\"" + kConv +
                            "\",\"request_id\":7,\"text\":\"a\\nb \\\"q\\\"\\t\xc5\xbe\","
                            "\"attachments\":[],\"plan\":false}\n");
  p.model = "opus";
  p.plan = true;
  p.text = "";
  p.attachments = {"/s/a.png", "/s/b\\c.jpg"};
  EXPECT_EQ(encoded(p), "{\"type\":\"prompt\",\"conversation\":\"" + kConv +
                            "\",\"request_id\":7,\"text\":\"\",\"attachments\":[\"/s/a.png\","
                            "\"/s/b\\\\c.jpg\"],\"plan\":true,\"model\":\"opus\"}\n");
  p.model = "";
  p.effort = "high";
  p.request_id = 4294967295u;
  EXPECT_EQ(encoded(p), "{\"type\":\"prompt\",\"conversation\":\"" + kConv +
                            "\",\"request_id\":4294967295,\"text\":\"\",\"attachments\":[\"/s/a.png\","
                            "\"/s/b\\\\c.jpg\"],\"plan\":true,\"effort\":\"high\"}\n");
  p.model = "m";
  EXPECT_TRUE(encoded(p).ends_with(",\"plan\":true,\"model\":\"m\",\"effort\":\"high\"}\n"));
}

TEST(AgentEncode, OtherMessages) {
  EXPECT_EQ(encoded(ToAgent::Shutdown{}), "{\"type\":\"shutdown\"}\n");
  EXPECT_EQ(encoded(ToAgent::Approval{3, true, false}),
            "{\"type\":\"approval\",\"approval_id\":3,\"allow\":true,\"remember\":false}\n");
  EXPECT_EQ(encoded(ToAgent::Interrupt{kConv}),
            "{\"type\":\"interrupt\",\"conversation\":\"" + kConv + "\"}\n");
}

TEST(AgentEncode, ControlCharactersAreEscapedAndOtherTextKept) {
  ToAgent::Interrupt m{std::string("\x01\x1f\r\b\f/\x7f\xf0\x9f\x98\x80", 11)};
  EXPECT_EQ(encoded(m), "{\"type\":\"interrupt\",\"conversation\":\"\\u0001\\u001f\\r\\b\\f/\x7f"
                        "\xf0\x9f\x98\x80\"}\n");
}

TEST(AgentEncode, TextThatIsNotUtf8CannotBeEncoded) {
  auto r = encode(ToAgent::Prompt{.conversation = kConv, .text = "\xc5"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("text"), std::string::npos);
}

FromAgent decoded(std::string_view line) {
  auto r = decode(line);
  EXPECT_TRUE(r.ok()) << line << ": " << (r.ok() ? "" : r.error().full());
  return r.ok() ? *r : FromAgent(FromAgent::Ready{"<failed>"});
}

TEST(AgentDecode, EveryMessageWithDefaults) {
  struct Case {
    std::string line;
    FromAgent expected;
  };
  const Case cases[] = {
      {R"({"type":"ready","version":"1.2"})", FromAgent::Ready{"1.2"}},
      {R"({"type":"unavailable","reason":"x"})", FromAgent::Unavailable{"x"}},
      {R"({"type":"text","conversation":"c","text":"a\nž\u00e9\ud83d\ude00"})",
       FromAgent::Text{"c", "a\nž\xc3\xa9\xf0\x9f\x98\x80"}},
      {R"({"type":"tool_start","conversation":"c","name":"Bash","detail":"ls"})",
       FromAgent::ToolStart{"c", "Bash", "ls"}},
      {R"({"type":"tool_start","conversation":"c","name":"Bash"})", FromAgent::ToolStart{"c", "Bash", ""}},
      {R"({"type":"tool_end","conversation":"c","exit_code":-1})", FromAgent::ToolEnd{"c", -1, ""}},
      {R"({"type":"tool_end","conversation":"c","exit_code":-2147483648,"output":"o"})",
       FromAgent::ToolEnd{"c", -2147483648, "o"}},
      {R"({"type":"approval_request","conversation":"c","approval_id":4294967295,"description":"d"})",
       FromAgent::ApprovalRequest{"c", 4294967295u, "d", 0}},
      {R"({"type":"approval_request","conversation":"c","approval_id":0,"description":"d","expires_in_s":18446744073709551615})",
       FromAgent::ApprovalRequest{"c", 0, "d", 18446744073709551615ull}},
      {R"({"conversation":"c","type":"turn_end"})", FromAgent::TurnEnd{"c", ""}},
      {R"({"type":"turn_end","conversation":"c","summary":"s"})", FromAgent::TurnEnd{"c", "s"}},
      {R"({"type":"interrupted","conversation":"c"})", FromAgent::Interrupted{"c"}},
      {R"({"type":"error","code":5,"description":"d"})", FromAgent::Error{"", 5, "d"}},
      {R"({"type":"error","conversation":"c","code":5,"description":"d"})", FromAgent::Error{"c", 5, "d"}},
      {R"({"type":"port","conversation":"c","port":65535,"opened":true})", FromAgent::Port{"c", 65535, true}},
      {R"({"type":"own_turn","conversation":"c","ended":false})", FromAgent::OwnTurn{"c", false}},
      {R"(["own_turn","c",true])", FromAgent::OwnTurn{"c", true}},
      // White space around tokens, a CR left at the end, unknown keys of any kind.
      {" \t{ \"type\" : \"ready\" , \"version\" : \"v\" }\r", FromAgent::Ready{"v"}},
      {R"({"type":"ready","version":"v","extra":{"a":[1,{"b":null}]},"more":[true,null,1.5e3]})",
       FromAgent::Ready{"v"}},
      {R"({"type":"ready","version":"v","x":1,"x":2})", FromAgent::Ready{"v"}},
      // The array form: fields in declared order, trailing defaults may be left out.
      {R"(["text","c","hello"])", FromAgent::Text{"c", "hello"}},
      {R"(["tool_start","c","Bash"])", FromAgent::ToolStart{"c", "Bash", ""}},
      {R"(["port","c",80,false])", FromAgent::Port{"c", 80, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.line), c.expected) << c.line;
}

TEST(AgentDecode, RejectedLines) {
  const char* lines[] = {
      R"({"type":"ready","type":"ready","version":"v"})",
      R"({"type":"ready","version":"v","type":"text"})",
      R"({"type":1,"version":"v"})",
      R"({"version":"v"})",
      R"({"type":"Ready","version":"v"})",
      R"({"type":"hello"})",
      R"({"type":"ready"})",
      R"({"type":"ready","version":null})",
      R"({"type":"ready","version":3})",
      R"({"type":"approval_request","conversation":"c","approval_id":1.0,"description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":1e0,"description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":-1,"description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":4294967296,"description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":"1","description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":-0.5,"description":"d"})",
      R"({"type":"approval_request","conversation":"c","approval_id":1,"description":"d","expires_in_s":18446744073709551616})",
      R"({"type":"approval_request","conversation":"c","approval_id":1,"description":"d","expires_in_s":null})",
      R"({"type":"tool_end","conversation":"c","exit_code":2147483648})",
      R"({"type":"tool_end","conversation":"c","exit_code":-2147483649})",
      R"({"type":"port","conversation":"c","port":70000,"opened":true})",
      R"({"type":"port","conversation":"c","port":80,"opened":1})",
      R"({"type":"own_turn","conversation":"c"})",
      R"({"type":"tool_start","conversation":"c","name":"n","detail":null})",
      R"({"type":"text","conversation":"c","text":"a","text":"b"})",
      R"({"type":"ready","version":"v"}{"type":"ready","version":"v"})",
      R"({"type":"ready","version":"v"} x)",
      R"({"type":"ready","version":"v")",
      R"({"type":"ready","version":"v",})",
      R"({"type":"ready","version":"\x"})",
      R"({"type":"ready","version":"\ud800"})",
      "{\"type\":\"ready\",\"version\":\"a\tb\"}",
      "{\"type\":\"ready\",\"version\":\"\xff\"}",
      R"({"type":"tool_end","conversation":"c","exit_code":01})",
      R"("ready")",
      "null",
      "42",
      "true",
      "[]",
      R"(["text","c"])",
      R"(["text","c","t","surplus"])",
      R"([1,"c","t"])",
      R"(["Ready","v"])",
  };
  for (const char* line : lines) {
    auto r = decode(line);
    EXPECT_FALSE(r.ok()) << line;
  }
}

TEST(AgentDecode, FailuresSayWhatAndWhere) {
  struct Case {
    std::string line;
    std::string fragment;
  };
  const Case cases[] = {
      {R"({"type":"ready","type":"ready"})", "\"type\" je uveden dvakrát (řádek 1, sloupec 17)"},
      {R"({"type":"Ready"})", "neznámý typ zprávy \"Ready\", známé typy: ready, unavailable, text"},
      {R"({"type":"ready"})", "chybí pole \"version\""},
      {R"({"type":"text","conversation":"c","text":"a","text":"b"})", "pole \"text\" je uvedeno dvakrát"},
      {R"({"type":"port","conversation":"c","port":70000,"opened":true})",
       "pole \"port\": očekáváno celé číslo od 0 do 65535, nalezeno 70000 (řádek 1, sloupec 42)"},
      {R"({"type":"tool_start","conversation":"c","name":"n","detail":null})",
       "pole \"detail\": očekáváno řetězec, nalezeno null"},
      {R"({"type":"ready","version":"ž"} {})", "za hodnotou následují další znaky (řádek 1, sloupec 32)"},
      {R"("a\)", "neukončený řetězec (řádek 1, sloupec 4)"},
      {R"("\u1G34")", "neplatná sekvence \\u (řádek 1, sloupec 5)"},
      {R"("\u1G)", "neúplná sekvence \\u (řádek 1, sloupec 4)"},
      {R"("\udc00")", "osamocená druhá polovina náhradního páru (řádek 1, sloupec 8)"},
      {R"("\ud800x")", "osamocená první polovina náhradního páru (řádek 1, sloupec 8)"},
      {R"("ž\ud800\uDBFF")", "neplatná druhá polovina náhradního páru (řádek 1, sloupec 15)"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error().full().find(c.fragment), std::string::npos) << r.error().full();
  }
}

TEST(AgentDecode, DeepNestingIsRefusedNotACrash) {
  std::string line = R"({"type":"ready","version":"v","x":)" + std::string(100000, '[');
  EXPECT_FALSE(decode(line).ok());
}

TEST(AgentDecode, BlankLines) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t \r"));
  EXPECT_TRUE(is_blank("\u00a0\u3000"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(AgentDecode, RoundTripThroughTheDebugForm) {
  EXPECT_EQ(describe(FromAgent::Port{"c", 80, true}), "Port { conversation: \"c\", port: 80, opened: true }");
  EXPECT_EQ(describe(FromAgent::Unavailable{"a\"b"}), "Unavailable { reason: \"a\\\"b\" }");
}

}  // namespace

namespace {

std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Every place the reader of a line can stop, with the whole text it gives.
TEST(AgentDecode, EveryReadingFaultInItsExactWords) {
  struct Case {
    std::string line;
    std::string error;
  };
  const Case cases[] = {
      // Values
      {"", "neočekávaný konec řádku, očekávána hodnota (řádek 1, sloupec 1)"},
      {"  ", "neočekávaný konec řádku, očekávána hodnota (řádek 1, sloupec 3)"},
      {"?", "neočekávaný znak '?', očekávána hodnota (řádek 1, sloupec 1)"},
      {"\x7f", "neočekávaný znak '\\x7f', očekávána hodnota (řádek 1, sloupec 1)"},
      {"\xc5\xbe", "neočekávaný znak '\\xc5', očekávána hodnota (řádek 1, sloupec 1)"},
      {"\"ž\" 1", "za hodnotou následují další znaky (řádek 1, sloupec 5)"},
      {"tru", "neplatný literál, očekávána hodnota (řádek 1, sloupec 1)"},
      {"trux", "neplatný literál, očekávána hodnota (řádek 1, sloupec 1)"},
      {"[1,nul]", "neplatný literál, očekávána hodnota (řádek 1, sloupec 4)"},
      {"[fals]", "neplatný literál, očekávána hodnota (řádek 1, sloupec 2)"},
      // Numbers
      {"-", "neplatné číslo (řádek 1, sloupec 2)"},
      {"-x", "neplatné číslo (řádek 1, sloupec 2)"},
      {"01", "číslo nesmí začínat nulou (řádek 1, sloupec 2)"},
      {"-01", "číslo nesmí začínat nulou (řádek 1, sloupec 3)"},
      {"1.", "neplatné číslo, za tečkou chybí číslice (řádek 1, sloupec 3)"},
      {"1.x", "neplatné číslo, za tečkou chybí číslice (řádek 1, sloupec 3)"},
      {"1e", "neplatné číslo, v exponentu chybí číslice (řádek 1, sloupec 3)"},
      {"1e+", "neplatné číslo, v exponentu chybí číslice (řádek 1, sloupec 4)"},
      {"1Ex", "neplatné číslo, v exponentu chybí číslice (řádek 1, sloupec 3)"},
      // Arrays
      {"[", "neočekávaný konec řádku, očekávána hodnota (řádek 1, sloupec 2)"},
      {"[1", "neukončené pole (řádek 1, sloupec 3)"},
      {"[1 2]", "očekávána čárka nebo ] (řádek 1, sloupec 4)"},
      {"[1,]", "neočekávaný znak ']', očekávána hodnota (řádek 1, sloupec 4)"},
      {"[,1]", "neočekávaný znak ',', očekávána hodnota (řádek 1, sloupec 2)"},
      {"[1,", "neočekávaný konec řádku, očekávána hodnota (řádek 1, sloupec 4)"},
      // Objects
      {"{", "očekáván klíč v uvozovkách (řádek 1, sloupec 2)"},
      {"{1:2}", "očekáván klíč v uvozovkách (řádek 1, sloupec 2)"},
      {"{\"a\"", "očekávána dvojtečka (řádek 1, sloupec 5)"},
      {"{\"a\" 1}", "očekávána dvojtečka (řádek 1, sloupec 6)"},
      {"{\"a\":", "neočekávaný konec řádku, očekávána hodnota (řádek 1, sloupec 6)"},
      {"{\"a\":}", "neočekávaný znak '}', očekávána hodnota (řádek 1, sloupec 6)"},
      {"{\"a\":1", "neukončený objekt (řádek 1, sloupec 7)"},
      {"{\"a\":1 2}", "očekávána čárka nebo } (řádek 1, sloupec 8)"},
      {"{\"a\":1,}", "očekáván klíč v uvozovkách (řádek 1, sloupec 8)"},
      {"{\"a\":1,", "očekáván klíč v uvozovkách (řádek 1, sloupec 8)"},
      {"{\"a\":1,\"b\"}", "očekávána dvojtečka (řádek 1, sloupec 11)"},
      {"{\"a\\x\":1}", "neplatná escape sekvence (řádek 1, sloupec 5)"},
      // Strings
      {"\"a\x01\"", "řídicí znak uvnitř řetězce (řádek 1, sloupec 3)"},
      {"\"\\x\"", "neplatná escape sekvence (řádek 1, sloupec 3)"},
      {"\"\\", "neukončený řetězec (řádek 1, sloupec 3)"},
      {"\"\xff\"", "neplatné UTF-8 (řádek 1, sloupec 2)"},
      {"\"ž\xc5\"", "neplatné UTF-8 (řádek 1, sloupec 3)"},
      {"\"\\u12", "neúplná sekvence \\u (řádek 1, sloupec 4)"},
      {"\"\\u12\"", "neúplná sekvence \\u (řádek 1, sloupec 4)"},
      {"\"\\ud800\\", "osamocená první polovina náhradního páru (řádek 1, sloupec 8)"},
      {"\"\\ud800\\u12\"", "neúplná sekvence \\u (řádek 1, sloupec 10)"},
      // Depth: 128 containers are read, one more is not.
      {nested_arrays(128), "typ zprávy musí být řetězec, ne pole (řádek 1, sloupec 2)"},
      {nested_arrays(129), "příliš hluboké zanoření (řádek 1, sloupec 129)"},
      {"{\"type\":\"ready\",\"version\":\"v\",\"x\":" + nested_arrays(127) + "}", "(decoded)"},
      {"{\"type\":\"ready\",\"version\":\"v\",\"x\":" + nested_arrays(128) + "}", "příliš hluboké zanoření (řádek 1, sloupec 162)"},
      // Where the value is read but is not a message
      {"{\n\"type\":1}", "typ zprávy musí být řetězec, ne číslo (řádek 1, sloupec 10)"},
      {"{\"type\":\"ready\",\"version\":\"v\",\"type\":\"x\"}", "klíč \"type\" je uveden dvakrát (řádek 1, sloupec 31)"},
      {"{}", "chybí klíč \"type\" (řádek 1, sloupec 1)"},
      {"[\"text\",\"c\"]", "chybí pole \"text\" zprávy text (řádek 1, sloupec 1)"},
      {"{\"type\":\"tool_end\",\"conversation\":\"c\",\"exit_code\":1.0}", "pole \"exit_code\": očekáváno celé číslo od -2147483648 do 2147483647, nalezeno 1.0 (řádek 1, sloupec 51)"},
      {"{\"type\":\"tool_end\",\"conversation\":\"c\",\"exit_code\":-2147483649}", "pole \"exit_code\": očekáváno celé číslo od -2147483648 do 2147483647, nalezeno -2147483649 (řádek 1, sloupec 51)"},
      {"{\"type\":\"tool_end\",\"conversation\":\"c\",\"exit_code\":1e999}", "pole \"exit_code\": očekáváno celé číslo od -2147483648 do 2147483647, nalezeno 1e999 (řádek 1, sloupec 51)"},
      {"{\"type\":\"port\",\"conversation\":\"c\",\"port\":-1,\"opened\":true}", "pole \"port\": očekáváno celé číslo od 0 do 65535, nalezeno -1 (řádek 1, sloupec 42)"},
      {"{\"type\":\"port\",\"conversation\":\"c\",\"port\":18446744073709551616,\"opened\":true}", "pole \"port\": očekáváno celé číslo od 0 do 65535, nalezeno 18446744073709551616 (řádek 1, sloupec 42)"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.line);
    EXPECT_EQ(r.ok() ? std::string("(decoded)") : r.error().full(), c.error) << c.line.substr(0, 80);
  }
}

TEST(AgentDecode, NumbersTheReaderAccepts) {
  auto port = decode(R"({"type":"port","conversation":"c","port":-0,"opened":true})");
  ASSERT_TRUE(port.ok()) << port.error().full();
  EXPECT_EQ(describe(*port), "Port { conversation: \"c\", port: 0, opened: true }");
  auto end = decode(R"({"type":"tool_end","conversation":"c","exit_code":-2147483648})");
  ASSERT_TRUE(end.ok()) << end.error().full();
  EXPECT_EQ(describe(*end), "ToolEnd { conversation: \"c\", exit_code: -2147483648, output: \"\" }");
}

}  // namespace
