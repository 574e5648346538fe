/*
 * Checks the control protocol between a command-line client and the Server as exact text: JSON
 * commands, answers and access data, the Czech terminal output, and the helpers that build a
 * pairing code. Most tests are tables of input and expected string, so the wording, key order and
 * line and column of a fault are part of the contract. Written values are parsed back and
 * compared, which ties the writer and the reader together. QR output is turned back into modules
 * and decoded, so it is judged by what a scanner would read. The tests share a few small helpers
 * and no mutable fixture.
 */
#include "server/src/control/control.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/service.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/control/print.hpp"
#include "server/src/settings.hpp"
#include "server/tests/support/qr_decode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace control = server::control;
namespace command = server::control::command;
namespace response = server::control::response;
using server::store::AuthorizedClient;

namespace {

// The command names in the order the reader lists them for an unknown variant. Adding or
// reordering a command changes that message, so this text must change with it.
const std::string kCommandNames =
    "`status`, `pair`, `pairing_cancel`, `clients`, `revoke`, `stop`";

// Reduces a result to one string, so that a table can hold failures and successes side by side: a
// command that parses yields "(decoded)" and then fails any comparison with an error text.
std::string error_of(const kernel::Result<control::Command>& r) {
  return r ? std::string("(decoded)") : r.error().full();
}

// `levels` must be at least 2. With 1 nothing would follow "x": and the text would not be JSON;
// with 0 the count of -1 would convert to a huge size.
std::string nested(int levels) {
  // `levels` containers in all: the command object, then arrays inside it.
  std::string s = "{\"command\":\"status\",\"x\":";
  // One level is already taken by the object, hence `levels - 1` brackets: nested(3) gives
  // {"command":"status","x":[[]]}.
  s += std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  return s;
}

// Shows how lenient the reader is: spaces around the text, keys in any order, unknown keys even
// when repeated, and an array whose first element is the command name.
TEST(ControlReader, CommandsThatDecode) {
  struct Case {
    std::string text;
    control::Command expected;
  };
  const Case cases[] = {
      {R"({"command":"status"})", command::Status{}},
      {R"({"command":"status","x":1,"x":2})", command::Status{}},
      {R"( {"x":{"command":"pair"},"command":"status"} )", command::Status{}},
      {R"({"validity_s":600,"command":"pair"})", command::Pair{600}},
      {R"({"command":"pair","validity_s":18446744073709551615})", command::Pair{UINT64_MAX}},
      {R"(["pair",600])", command::Pair{600}},
      {R"(["status"])", command::Status{}},
      {R"({"command":"pairing_cancel"})", command::PairingCancel{}},
      {R"({"command":"clients"})", command::Clients{}},
      {R"({"command":"revoke","hash":"a\"b\\c\n\u0001\u017e\ud83d\ude00"})",
       command::Revoke{"a\"b\\c\n\x01ž😀"}},
      {R"({"command":"stop","hash":5})", command::Stop{}},
      {"{\"command\":\"revoke\",\"hash\":\"" + std::string(20000, 'a') + "\"}", command::Revoke{std::string(20000, 'a')}},
      {nested(127), command::Status{}},
  };
  for (const auto& c : cases) {
    auto r = control::parse_command(c.text);
    // The assertion must come before `*r`, because an error result has no command to read. It also
    // ends the test, so later cases are not tried after a failure.
    ASSERT_TRUE(r) << c.text.substr(0, 80) << ": " << r.error().full();
    EXPECT_EQ(*r, c.expected) << c.text.substr(0, 80);
  }
}

// Faults fall in two groups. Those in the text or in the command name carry a position; those in
// the fields of a command already chosen do not, because they are found after the whole text has
// been read.
TEST(ControlReader, CommandErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  std::string deep = nested(128);
  // find() counts from 0 and columns from 1, so the first '[' stands at find + 1 and the 127th at
  // find + 127. Here find is 24, giving column 151. With the outer object, that bracket opens
  // container 128, the first one refused.
  std::string deep_error =
      "recursion limit exceeded at line 1 column " + std::to_string(deep.find('[') + 127);
  // A wrong command name is reported where the object ends, not where the name stands:
  // {"command":"Status"} has 20 characters and the fault is at column 20. Numbers keep their kind:
  // 1e3 is a floating point value although it is whole, and 18446744073709551616, one above the
  // u64 maximum, no longer fits an integer and is described as floating point too.
  const Case cases[] = {
      // About the fields of the chosen variant: no position.
      {R"({"command":"pair"})", "missing field `validity_s`"},
      {R"({"command":"pair","validity_s":600.5})", "invalid type: floating point `600.5`, expected u64"},
      {R"({"command":"pair","validity_s":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"command":"pair","validity_s":"600"})", "invalid type: string \"600\", expected u64"},
      {R"({"command":"pair","validity_s":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"command":"pair","validity_s":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"command":"pair","validity_s":null})", "invalid type: null, expected u64"},
      {R"({"command":"pair","validity_s":1,"validity_s":2})", "duplicate field `validity_s`"},
      {R"({"command":"revoke"})", "missing field `hash`"},
      {R"({"command":"revoke","hash":["x"]})", "invalid type: sequence, expected a string"},
      {R"(["pair"])", "invalid length 0, expected struct variant Command::Pair with 1 element"},
      {R"(["pair",600,1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
      // About the text as read: with the position.
      {R"({"command":"Status"})", "unknown variant `Status`, expected one of " + kCommandNames + " at line 1 column 20"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum Command at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Command at line 1 column 4"},
      {R"({"command":"status"}{"command":"status"})", "trailing characters at line 1 column 21"},
      {R"({"command":"status","command":"status"})", "duplicate field `command` at line 1 column 39"},
      {R"({"command":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 13"},
      {R"({"validity_s":600})", "missing field `command` at line 1 column 18"},
      {"[]", "missing field `command` at line 1 column 2"},
      {deep, deep_error},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"command":"status")", "EOF while parsing an object at line 1 column 19"},
      {R"({"command":"sta)", "EOF while parsing a string at line 1 column 15"},
      {R"(["status",)", "EOF while parsing a value at line 1 column 10"},
      {R"(["status")", "EOF while parsing a list at line 1 column 9"},
      {R"(["status",])", "trailing comma at line 1 column 11"},
      {R"({"command":"status",})", "trailing comma at line 1 column 21"},
      {R"({command:1})", "key must be a string at line 1 column 2"},
      {R"({"command" 1})", "expected `:` at line 1 column 12"},
      {R"(["status" 1])", "expected `,` or `]` at line 1 column 11"},
      {R"({"command":"status" 1})", "expected `,` or `}` at line 1 column 21"},
      {"nulx", "expected ident at line 1 column 4"},
      {"?", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\u1G)", "invalid escape at line 1 column 5"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{\"command\":\n\"x\"}", "unknown variant `x`, expected one of " + kCommandNames + " at line 2 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(control::parse_command(c.text)), c.error) << c.text.substr(0, 80);
}

// Compares the written text first and then reads it back, so a mistake that the writer and the
// reader share still shows up in the text.
TEST(ControlWriter, CommandsRoundTrip) {
  const std::pair<control::Command, std::string> cases[] = {
      {command::Status{}, R"({"command":"status"})"},
      {command::Pair{600}, R"({"command":"pair","validity_s":600})"},
      {command::PairingCancel{}, R"({"command":"pairing_cancel"})"},
      {command::Clients{}, R"({"command":"clients"})"},
      {command::Revoke{"q\"\\\b\f\n\r\t\x01\x1f\x7fž"},
       R"({"command":"revoke","hash":"q\"\\\b\f\n\r\t\u0001\u001f)" "\x7f" R"(ž"})"},
      {command::Stop{}, R"({"command":"stop"})"},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(control::to_json(value), json);
    auto back = control::parse_command(json);
    ASSERT_TRUE(back) << json << ": " << back.error().full();
    EXPECT_EQ(*back, value);
  }
}

// Leaves every optional field unset, so that callers can check the empty form first and then fill
// fields in. The values suit the printing tests too: 125 s must round down to 2 min, and the
// 64-character hashes are long enough to be shortened.
response::Status sample_status() {
  response::Status s;
  s.working_dir = "/home/jana/projekt";
  s.server_fingerprint = std::string(64, 'a');
  s.uptime_s = 125;
  s.agent_state = "Idle";
  s.conversations = 2;
  s.mirror_hash = std::string(64, 'b');
  return s;
}

// Unset optional fields are written as null instead of being left out, and the order of keys is
// fixed.
TEST(ControlWriter, StatusAnswerKeepsItsKeyOrderAndNulls) {
  auto s = sample_status();
  // The whole text is compared here, so moving a key fails the test. The free space and the
  // service time come after the mirror hash, at the very end.
  EXPECT_EQ(control::to_json(s),
            R"({"response":"status","working_dir":"/home/jana/projekt","server_fingerprint":")" +
                std::string(64, 'a') +
                R"(","uptime_s":125,"agent_state":"Idle","unavailable_reason":null,"session":null,)"
                R"("service":null,"conversations":2,"mirror_hash":")" +
                std::string(64, 'b') + R"(","free_space_b":null,"service_since_unix":null})");
  // From here each optional field has a value, so the same keys must now carry a string, a number
  // or a nested object in place of null.
  s.session = control::SessionState{"Telefon", std::string(64, 'c'), "Direct", 1700000000};
  s.unavailable_reason = "hostitel neběží";
  s.free_space_b = 5368709120;
  s.service = "203.0.113.5:4433";
  s.service_since_unix = 1700000005;
  auto json = control::to_json(s);
  EXPECT_TRUE(json.ends_with(R"("free_space_b":5368709120,"service_since_unix":1700000005})")) << json;
  EXPECT_NE(json.find(R"("session":{"name":"Telefon","fingerprint":")" + std::string(64, 'c') +
                      R"(","link_kind":"Direct","since_unix":1700000000})"),
            std::string::npos)
      << json;
  // Comparing whole values catches a field that is written but not read back, which the text
  // checks above would miss.
  auto back = control::parse_response(json);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, control::Response(s));
}

// `never` has no last connection and must give null, while its empty push token and zero platform
// are still written as "" and 0. `pushed` has a value in each field.
TEST(ControlWriter, OtherAnswers) {
  AuthorizedClient never{std::string(64, 'd'), "Jana", 1700000000, std::nullopt, "", 0};
  AuthorizedClient pushed{std::string(64, 'e'), "Petr", 1700000001, 1700000002, "tok", 2};
  // In the raw literals \n is a backslash and an n, the escaped form of the real line break in the
  // value. Block characters and Czech letters are not escaped. An empty client list is written as
  // [] and not as null.
  const std::pair<control::Response, std::string> cases[] = {
      {response::Done{"párovací kód zneplatněn"}, R"({"response":"done","message":"párovací kód zneplatněn"})"},
      {response::Error{"takový Klient mezi autorizovanými není"},
       R"({"response":"error","description":"takový Klient mezi autorizovanými není"})"},
      {response::Pairing{"tapair:1:AAAA", "▀▄\n█ ", 600},
       R"({"response":"pairing","code":"tapair:1:AAAA","qr":"▀▄\n█ ","expires_in_s":600})"},
      {response::Clients{}, R"({"response":"clients","clients":[]})"},
      {response::Clients{{never, pushed}},
       R"({"response":"clients","clients":[{"fingerprint":")" + std::string(64, 'd') +
           R"(","name":"Jana","paired_unix":1700000000,"last_connected_unix":null,"push_token":"","push_platform":0},)"
           R"({"fingerprint":")" + std::string(64, 'e') +
           R"(","name":"Petr","paired_unix":1700000001,"last_connected_unix":1700000002,"push_token":"tok","push_platform":2}]})"},
  };
  for (const auto& [value, json] : cases) {
    EXPECT_EQ(control::to_json(value), json);
    auto back = control::parse_response(json);
    ASSERT_TRUE(back) << json << ": " << back.error().full();
    EXPECT_EQ(*back, value);
  }
}

TEST(ControlReader, Answers) {
  // `session` is spliced in between two keys, so a caller passes a full "key":value pair with its
  // trailing comma, or "" to leave the key out.
  auto base = [](std::string session) {
    return R"({"response":"status","working_dir":"/w","server_fingerprint":"f","uptime_s":1,)"
           R"("agent_state":"Idle",)" + session + R"("conversations":0,"mirror_hash":"h"})";
  };
  // A key that is absent and a key that is null mean the same for optional fields. The base text
  // also lacks the free space, so that must read as empty as well.
  auto no_session = control::parse_response(base(""));
  ASSERT_TRUE(no_session) << no_session.error().full();
  EXPECT_FALSE(std::get<response::Status>(*no_session).session);
  EXPECT_FALSE(std::get<response::Status>(*no_session).free_space_b);
  auto null_session = control::parse_response(base(R"("session":null,)"));
  ASSERT_TRUE(null_session);
  EXPECT_FALSE(std::get<response::Status>(*null_session).session);
  // A session that is present must be complete: three of its four keys are an error, not a session
  // with a default time.
  auto partial = control::parse_response(base(R"("session":{"name":"a","fingerprint":"b","link_kind":"Relay"},)"));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().full(), "missing field `since_unix`");

  // The last connection, push token and push platform may be missing and become nullopt, "" and 0.
  // The unknown key "extra" is skipped.
  auto client = control::parse_response(
      R"({"response":"clients","clients":[{"fingerprint":"f","name":"n","paired_unix":5,"extra":1}]})");
  ASSERT_TRUE(client) << client.error().full();
  EXPECT_EQ(std::get<response::Clients>(*client).clients.at(0),
            (AuthorizedClient{"f", "n", 5, std::nullopt, "", 0}));
  // A known key may appear once only. This differs from unknown keys, whose repeats the command
  // reader accepts.
  auto twice = control::parse_response(
      R"({"response":"clients","clients":[{"fingerprint":"f","name":"n","name":"m","paired_unix":5}]})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().full(), "duplicate field `name`");
  // 4294967296 is 2^32, one more than a u32 holds. It must be refused, since cutting it to 32 bits
  // would give platform 0.
  auto wide = control::parse_response(
      R"({"response":"clients","clients":[{"fingerprint":"f","name":"n","paired_unix":5,"push_platform":4294967296}]})");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().full(), "invalid value: integer `4294967296`, expected u32");

  auto unknown = control::parse_response(R"({"response":"ok"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().full(),
            "unknown variant `ok`, expected one of `status`, `pairing`, `clients`, `done`, `error` at line 1 column 17");
  // In the array form the first element is taken as the variant name, so the complaint is about
  // the 1 and not about the array.
  auto shape = control::parse_response("[1]");
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().full(), "invalid type: integer `1`, expected variant identifier at line 1 column 3");
  // The column counts bytes: 30 come before the 0xFF, so the fault is at 31. A string with invalid
  // UTF-8 is refused, not repaired.
  auto bad_utf8 = control::parse_response("{\"response\":\"done\",\"message\":\"\xFF\"}");
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().full(), "invalid unicode code point at line 1 column 31");
}

TEST(ControlAccess, WriterAndReader) {
  EXPECT_EQ(control::to_json(control::Access{4711, "abc"}), R"({"port":4711,"token":"abc"})");
  struct Case {
    std::string text;
    std::string result;  // "port token" or the error
  };
  // Unlike the fields of a command, faulty fields here carry a position, that of the end of the
  // object: port 70000 is reported at column 28, the closing brace. Port 0 is accepted and the
  // spaces in a token are kept, so " x " gives "0  x " with two spaces after the 0. A line break
  // after the object is allowed.
  const Case cases[] = {
      {R"({"port":4711,"token":"abc"})", "4711 abc"},
      {R"({"token":" x ","port":0,"more":[1]})", "0  x "},
      {R"([65535,"t"])", "65535 t"},
      {R"({"port":70000,"token":"abc"})", "invalid value: integer `70000`, expected u16 at line 1 column 28"},
      {R"({"port":-1,"token":"abc"})", "invalid value: integer `-1`, expected u16 at line 1 column 25"},
      {R"({"port":1})", "missing field `token` at line 1 column 10"},
      {R"({"port":1,"port":2,"token":"t"})", "duplicate field `port` at line 1 column 31"},
      {R"({"port":1,"token":7})", "invalid type: integer `7`, expected a string at line 1 column 20"},
      {R"([1])", "invalid length 1, expected struct Access with 2 elements at line 1 column 3"},
      {R"("x")", "invalid type: string \"x\", expected struct Access at line 1 column 3"},
      {R"({"port":1,"token":"t"})" "\n", "1 t"},
      {R"({"port":1,)", "EOF while parsing an object at line 1 column 10"},
  };
  for (const auto& c : cases) {
    auto r = control::parse_access(c.text);
    EXPECT_EQ(r ? fmt::format("{} {}", r->port, r->token) : r.error().full(), c.result) << c.text;
  }
}

// --- Printing ----------------------------------------------------------------

std::string printed(const control::Response& answer) {
  // Prints without asking for colour and expects success. An Error answer makes print_response
  // fail, so it cannot go through this helper and has a test of its own.
  std::ostringstream out;
  auto r = tarvo::print_response(answer, out);
  EXPECT_TRUE(r);
  return out.str();
}

// Only whole units are shown and the rest is dropped, so 3599 s is 59 min. Hours do not roll over
// into days: 90061 s is 25 × 3600 + 61, printed as 25 h 1 min.
TEST(ControlPrint, Durations) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {3599, "59 min"}, {3600, "1 h 0 min"}, {90061, "25 h 1 min"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(tarvo::duration_text(d), text) << d;
  // The first argument is the moment and the second is the present: 4600 - 1000 = 3600 s gives 1 h
  // 0 min.
  EXPECT_EQ(tarvo::time_text(1000, 1000), "před 0 s");
  EXPECT_EQ(tarvo::time_text(1000, 1059), "před 59 s");
  EXPECT_EQ(tarvo::time_text(1000, 1060), "před 1 min");
  EXPECT_EQ(tarvo::time_text(1000, 4600), "před 1 h 0 min");
  // A moment after the present has to be recognised before subtracting, because 1000 - 1001 in
  // unsigned arithmetic wraps to an enormous age. UINT64_MAX lies ahead of any real clock, so the
  // form without a second argument has a fixed answer as well.
  EXPECT_EQ(tarvo::time_text(1001, 1000), "v budoucnosti");
  EXPECT_EQ(tarvo::time_text(UINT64_MAX), "v budoucnosti");
}

TEST(ControlPrint, StatusAnswer) {
  auto s = sample_status();
  // A missing session or service still gets its line, with words saying so, while a missing reason
  // or free space leaves its line out. The 64-character mirror hash is cut to 16, but the Server's
  // own fingerprint is printed whole.
  EXPECT_EQ(printed(s),
            "Pracovní adresář : /home/jana/projekt\n"
            "Otisk Serveru    : " + std::string(64, 'a') + "\n"
            "Doba běhu        : 2 min\n"
            "Stav Agenta      : Idle\n"
            "Relace           : žádná\n"
            "Služba           : nenakonfigurována\n"
            "Konverzací       : 2\n"
            "Otisk zrcadla    : bbbbbbbbbbbbbbbb\n");
  // The escape character in the name becomes U+FFFD (EF BF BD), leaving "[2J" as ordinary text
  // that cannot clear the screen. "short" has fewer than 16 characters and must print whole.
  // 1048575 bytes is one less than 1024 × 1024, so it rounds down to 0 MB. A service address
  // without a sign-in time reads as not signed in.
  s.unavailable_reason = "Claude Code se nepodařilo spustit";
  s.session = control::SessionState{"Jana\x1b[2J", "0123456789abcdef0123", "Relay", 5};
  s.service = "203.0.113.5:4433";
  s.mirror_hash = "short";
  s.free_space_b = 1048575;
  EXPECT_EQ(printed(s),
            "Pracovní adresář : /home/jana/projekt\n"
            "Otisk Serveru    : " + std::string(64, 'a') + "\n"
            "Doba běhu        : 2 min\n"
            "Stav Agenta      : Idle\n"
            "                   (Claude Code se nepodařilo spustit)\n"
            "Relace           : Jana\xEF\xBF\xBD[2J (0123456789abcdef), spojení Relay\n"
            "Služba           : 203.0.113.5:4433, nepřihlášen\n"
            "Konverzací       : 2\n"
            "Otisk zrcadla    : short\n"
            "Volné místo      : 0 MB\n");
  // 5368709120 / 1048576 = 5120, so "MB" here counts units of 1024 × 1024 bytes.
  s.free_space_b = 5368709120;
  EXPECT_NE(printed(s).find("Volné místo      : 5120 MB\n"), std::string::npos);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // 150 s lies in the middle of the range 120 to 179 that prints as 2 min, so the result stays the
  // same even if printing is delayed by up to 29 s.
  s.service_since_unix = now - 150;
  EXPECT_NE(printed(s).find("Služba           : 203.0.113.5:4433, přihlášen před 2 min\n"), std::string::npos)
      << printed(s);
}

TEST(ControlPrint, PairingAnswer) {
  // The QR text has no line break at its end, so the printer adds one. The code then stands alone
  // on its line, where it can be copied, and 600 s is shown as 10 min.
  EXPECT_EQ(printed(response::Pairing{"tapair:1:xyz", "█▀\n▄ ", 600}),
            "█▀\n▄ \n"
            "tapair:1:xyz\n\n"
            "Platnost: 10 min — kód lze použít jednou.\n"
            "\n"
            "POZOR: kód je tajemství. Nese přístup ke Službě i k tomuto Serveru.\n"
            "Nefotografuj ho a nesdílej mimo vlastní zařízení.\n");
}

TEST(ControlPrint, ClientsAnswer) {
  EXPECT_EQ(printed(response::Clients{}), "Žádný autorizovaný Klient.\n");
  // The printing reads the clock itself: print again when a second ticked over meanwhile.
  // Read the clock the printing reads; time() is coarser and can lag a second behind it.
  auto seconds_now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count());
  };
  std::string text;
  // If the second is the same before and after printing, the printer saw that second too and the
  // ages are exact. Otherwise the list is built and printed again, ten times at most; after that
  // the last text is compared as it is.
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto now = seconds_now();
    // The rows cover a client that never connected, a name longer than its column with a pairing
    // time in the future, and a name full of control characters.
    std::vector<AuthorizedClient> list = {
        {"0123456789abcdef0123456789abcdef", "Jan", now - 120, std::nullopt, "", 0},
        {"short", "Dvacet znaků jméno!!", now + 100000, now - 7200, "", 0},
        {"fedcba9876543210ff", "Ž\x1b]0;x\x07\t\xC2\x9B\x7F", now - 5, now - 5, "", 0},
    };
    text = printed(response::Clients{list});
    if (seconds_now() == now) break;
  }
  std::string bad(kernel::utf8::kReplacement);
  // Names are padded to 16 characters and followed by one space, and a longer name is not cut: the
  // 20-character one gets just the space. Padding counts characters, not bytes. The last name has
  // 10 after replacement, so 6 + 1 spaces follow. The tab is kept, while ESC, BEL, U+009B (the two
  // bytes C2 9B) and DEL each become one replacement mark. Fingerprints are cut to 16 characters
  // but not padded.
  EXPECT_EQ(text,
            "0123456789abcdef  Jan              spárováno před 2 min  naposledy nikdy\n"
            "short  Dvacet znaků jméno!! spárováno v budoucnosti  naposledy před 2 h 0 min\n"
            "fedcba9876543210  Ž" + bad + "]0;x" + bad + "\t" + bad + bad + "       spárováno před 5 s  naposledy před 5 s\n");
}

// The listing shows 16 characters of a fingerprint, and revoking needs the whole one. What the
// user typed is therefore completed from the client list when it fits exactly one client.
TEST(ControlRevoke, TheFingerprintAsTheListingPrintsIt) {
  using server::store::AuthorizedClient;
  // `one` and `two` agree in their first 16 characters and differ from the 17th on, so the printed
  // form cannot tell them apart, but 17 characters can.
  const std::string one = "0123456789abcdef" + std::string(48, '1');
  const std::string two = "0123456789abcdef" + std::string(48, '2');
  const std::string other = "fedcba9876543210" + std::string(48, '3');
  const std::vector<AuthorizedClient> clients = {{one, "telefon", 1, std::nullopt, "", 0},
                                                 {two, "tablet", 2, std::nullopt, "", 0},
                                                 {other, "druhý", 3, std::nullopt, "", 0}};
  struct Case {
    std::string typed, sent;
  };
  // Text that matches no client is passed on unchanged instead of failing here, so the Server
  // gives the answer. The same holds for 15 characters, although they fit only `other`: 16 is the
  // least that gets completed.
  for (const auto& c : std::vector<Case>{
           {other.substr(0, 16), other},           // as printed
           {"FEDCBA9876543210", other},            // any letter case
           {other.substr(0, 20), other},           // longer is fine
           {other.substr(0, 15), other.substr(0, 15)},  // shorter goes out as typed: the Server refuses it
           {one, one},                             // whole
           {one.substr(0, 17), one},
           {"abc", "abc"},
           {"9999999999999999", "9999999999999999"},
       }) {
    auto got = tarvo::revoke_target(c.typed, clients);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().full();
    EXPECT_EQ(*got, c.sent) << c.typed;
  }
  // With two matches nothing may be chosen. The error lists both whole fingerprints with their
  // names, so that the user can see how much more to type.
  auto shared = tarvo::revoke_target("0123456789abcdef", clients);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().full(), "otisku 0123456789abcdef odpovídá víc autorizovaných Klientů; zadej ho delší:\n  " +
                                       one + "  telefon\n  " + two + "  tablet");
}

TEST(ControlPrint, DoneAndError) {
  EXPECT_EQ(printed(response::Done{"Server se ukončuje"}), "Server se ukončuje\n");
  std::ostringstream out;
  // An Error answer becomes a failed result with the description as its single message, and
  // nothing is written to the output. The caller is left to report it, so the text does not appear
  // twice.
  auto r = tarvo::print_response(response::Error{"takový Klient mezi autorizovanými není"}, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"takový Klient mezi autorizovanými není"});
  EXPECT_EQ(out.str(), "");
}

// --- Pairing pieces ----------------------------------------------------------

TEST(ControlPairing, ValidityIsClamped) {
  // Validity is forced into 30 to 3600 seconds without an error: 5 becomes 30 and 10000 becomes
  // 3600. Both limits are tested as inputs, since they must pass unchanged.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 30}, {5, 30}, {30, 30}, {600, 600}, {3600, 3600}, {10000, 3600}, {UINT64_MAX, 3600}};
  for (const auto& [in, out] : cases) EXPECT_EQ(control::clamp_validity(in), out) << in;
}

// The name joins the last part of the directory with the computer's name by " · ". Either part may
// be missing, and with neither the result is the fixed word "počítač".
TEST(ControlPairing, ServerName) {
  using Opt = std::optional<std::string>;
  struct Case {
    std::string dir;
    Opt hostname, computername;
    std::string name;
  };
  // The second name is used only when the first is absent or not valid UTF-8. A first name that
  // ends up empty, such as "" or ".local", does not fall back to it, so the result is just
  // "projekt". Spaces around the host name are trimmed and the ending ".local" is removed
  // repeatedly, in lower case only: "a.local.local" gives "a". Invalid bytes in the directory are
  // replaced with U+FFFD, and ".." does not count as a directory name.
  const Case cases[] = {
      {"/home/jana/projekt", "stanice.local", "PRACOVNA", "projekt · stanice"},
      {"/home/jana/projekt", std::nullopt, "PRACOVNA", "projekt · PRACOVNA"},
      {"/home/jana/projekt", "a.local.local", std::nullopt, "projekt · a"},
      {"/home/jana/projekt", ".local", "PRACOVNA", "projekt"},
      {"/home/jana/projekt", "", "PRACOVNA", "projekt"},
      {"/home/jana/projekt", "  stanice \n", std::nullopt, "projekt · stanice"},
      {"/home/jana/projekt", "stanice.LOCAL", std::nullopt, "projekt · stanice.LOCAL"},
      {"/home/jana/projekt", "\xFF", "PRACOVNA", "projekt · PRACOVNA"},
      {"/home/jana/projekt/", std::nullopt, std::nullopt, "projekt"},
      {"/home/jana/pro\xFFjekt", std::nullopt, std::nullopt, "pro\xEF\xBF\xBDjekt"},
      {"/", std::nullopt, std::nullopt, "počítač"},
      {"/", "stanice", std::nullopt, "stanice"},
      {"/home/..", std::nullopt, std::nullopt, "počítač"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(control::server_name(c.dir, c.hostname, c.computername), c.name) << c.dir;

  ::setenv("HOSTNAME", "stanice.local", 1);
  // The short form takes the host name from the environment. That is shared by the whole process,
  // so the variable is removed afterwards; EXPECT, unlike ASSERT, lets the test go on to that line
  // even when the comparison fails.
  EXPECT_EQ(control::server_name("/tmp/projekt"), "projekt · stanice");
  ::unsetenv("HOSTNAME");
}

TEST(ControlPairing, DirectAddress) {
  namespace ip = boost::asio::ip;
  auto local = kernel::service::local_address();
  const std::string lan = (local ? local->to_string() : std::string("127.0.0.1")) + ":4433";
  // A configured pairing address wins whatever the Server is bound to, and it is used word for
  // word: no port is added. Otherwise the bound port is appended, with an IPv6 address in brackets
  // so that its colons cannot be confused with the one before the port.
  struct Case {
    std::optional<std::string> pairing_address;
    std::string bound;
    std::string expected;
  } cases[] = {
      {"moje.adresa", "127.0.0.1", "moje.adresa"},
      {"moje.adresa", "0.0.0.0", "moje.adresa"},
      // Bound to all addresses: the local network address.
      {{}, "0.0.0.0", lan},
      {{}, "::", lan},
      // Bound to one address: that address, where alone the Server listens.
      {{}, "127.0.0.1", "127.0.0.1:4433"},
      {{}, "10.200.0.1", "10.200.0.1:4433"},
      {{}, "::1", "[::1]:4433"},
  };
  for (const auto& c : cases) {
    server::settings::Settings settings;
    settings.pairing_address = c.pairing_address;
    EXPECT_EQ(control::direct_address(settings, {ip::make_address(c.bound), 4433}), c.expected) << c.bound;
  }
}

// "HELLO" fits the smallest QR code, 21 × 21 modules. With a margin of 4 on each side that makes
// 29 × 29, and each character shows two modules, one above the other.
TEST(ControlQr, VersionOneLayout) {
  auto qr = control::qr_to_text("HELLO");
  ASSERT_TRUE(qr) << qr.error().full();
  EXPECT_NE(qr->back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(*qr);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 15u);  // (21 + 8 + 1) / 2
  for (const auto& line : lines) {
    // Width is counted in characters, because a block character takes three bytes in UTF-8 and a
    // space takes one.
    EXPECT_EQ(kernel::utf8::count_scalars(line), 29u);
    // Steps by the length of each UTF-8 sequence, so that a block character is compared whole and
    // not byte by byte.
    for (std::size_t i = 0; i < line.size();) {
      std::size_t n = kernel::utf8::sequence_length(line, i);
      auto ch = line.substr(i, n);
      EXPECT_TRUE(ch == " " || ch == "▀" || ch == "▄" || ch == "█") << ch;
      i += n;
    }
  }
  // Four light modules on every side; the odd last row is paired with a light one.
  auto m = tarvo_test::qr_modules(*qr);
  // 15 lines of two modules give 30 rows: 4 of margin, 21 of code, 4 of margin and 1 that fills up
  // the last line. The size is asserted first because the loop below indexes the rows directly.
  ASSERT_EQ(m.size(), 30u);
  // The code itself occupies rows and columns 4 to 24. Everything outside must be light, since a
  // scanner needs the quiet zone to find the code.
  for (std::size_t r = 0; r < m.size(); ++r)
    for (std::size_t c = 0; c < 29; ++c)
      if (r < 4 || r >= 25 || c < 4 || c >= 25) {
        EXPECT_FALSE(m[r][c]) << r << "," << c;
      }
  EXPECT_TRUE(m[4][4]);  // the finder pattern's corner
  EXPECT_EQ(tarvo_test::qr_decode(m), std::vector<std::string>{"HELLO"});
}

// Uses a code with both fingerprints, a secret, a token and a non-ASCII server name, so the QR is
// tested with a long, realistic text and not only with the smallest layout.
TEST(ControlQr, PairingCodeDecodesBack) {
  kernel::messages::PairingCode code;
  code.server_fingerprint = std::string(64, 'a');
  code.address = "192.168.1.20:4433";
  code.secret = {'s', 'e', 'c'};
  code.token.assign(32, 0x5A);
  code.expires_unix = 1700000600;
  code.server_name = "projekt · stanice";
  code.service_fingerprint = std::string(64, 'b');
  auto text = code.encode();
  ASSERT_TRUE(text);
  auto qr = control::qr_to_text(*text);
  ASSERT_TRUE(qr) << qr.error().full();
  auto m = tarvo_test::qr_modules(*qr);
  // Rows of unequal width would shift modules sideways, and this points to the cause more clearly
  // than a failed decode.
  for (const auto& row : m) EXPECT_EQ(row.size(), m.front().size());
  EXPECT_EQ(tarvo_test::qr_decode(m), std::vector<std::string>{*text});
}

// Block characters take the terminal's own colours unless the printer sets them. The test
// therefore views the same output through a dark-on-light and a light-on-dark terminal.
TEST(ControlQr, PrintedInColourItScansOnDarkAndLightTerminals) {
  kernel::messages::PairingCode code;
  code.server_fingerprint = std::string(64, 'a');
  code.address = "127.0.0.1:4433";
  code.token.assign(32, 0x5A);
  code.expires_unix = 1700000600;
  auto text = code.encode();
  ASSERT_TRUE(text);
  auto qr = control::qr_to_text(*text);
  ASSERT_TRUE(qr) << qr.error().full();
  const control::Response answer = control::response::Pairing{*text, *qr, 600};
  const std::vector<std::string> found{*text};
  for (bool colour : {false, true}) {
    std::ostringstream out;
    ASSERT_TRUE(tarvo::print_response(answer, out, colour));
    // The whole output is examined, including the code's text and the warning, so the QR must also
    // be recognisable among the lines printed around it.
    const std::string screen = out.str();
    // On a light terminal the code must scan either way, so switching colour on may not spoil the
    // case that already worked.
    EXPECT_EQ(tarvo_test::qr_decode(tarvo_test::qr_seen(screen, tarvo_test::kDarkOnLight)), found) << colour;
    // Left to the terminal's colours, a dark theme shows the code inverted.
    EXPECT_EQ(tarvo_test::qr_decode(tarvo_test::qr_seen(screen, tarvo_test::kLightOnDark)).empty(), !colour);
    if (colour) {
      EXPECT_EQ(tarvo_test::qr_decode(tarvo_test::qr_seen(screen, tarvo_test::kLightOnDark)), found);
    }
    // Escape sequences may appear only when colour was asked for; output without colour has to
    // stay plain text.
    EXPECT_EQ(screen.find("\x1b") != std::string::npos, colour);
  }
}

TEST(ControlQr, TooLongTextFails) {
  // The largest QR code holds 2953 bytes, so 8000 letters fit no version. The failure must come
  // back as an error result, not as a shortened code.
  auto qr = control::qr_to_text(std::string(8000, 'x'));
  ASSERT_FALSE(qr);
  EXPECT_EQ(qr.error().message(), "sestavení QR kódu");
}

}  // namespace

namespace {

// Every place the reader of a text can stop, with the whole text it gives.
TEST(ControlReader, EveryReadingFaultInItsExactWords) {
  // Goes through the places where reading can stop, grouped by kind of value. Running out of text
  // is told apart from a wrong character: "tru" is an EOF, while "[fals]" is a wrong character at
  // column 6, where the e should be.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // Values
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"  \n  x", "expected value at line 2 column 3"},
      {"\xc5\xbe", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[fals]", "expected ident at line 1 column 6"},
      {"[1,nul]", "expected ident at line 1 column 7"},
      // Numbers
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1Ex", "invalid number at line 1 column 3"},
      {"[1e999,x]", "number out of range at line 1 column 6"},
      {"-1e999", "number out of range at line 1 column 6"},
      {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
      // Arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      // Objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"{\"a\":1,\"b\"}", "expected `:` at line 1 column 11"},
      {"{\"a\\x\":1}", "invalid escape at line 1 column 5"},
      // Strings
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ž\xc5\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\u12\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\\", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u12\"", "invalid escape at line 1 column 12"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Depth: 127 containers are read, one more is not.
      {nested(127), "(decoded)"},
      // Numbers as fields
      {R"({"command":"pair","validity_s":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"command":"pair","validity_s":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"command":"pair","validity_s":-9223372036854775809})", "invalid type: floating point `-9.223372036854776e+18`, expected u64"},
      {R"({"command":"pair","validity_s":18446744073709551615})", "(decoded)"},
      {R"({"command":"pair","validity_s":0.5e1})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"command":"pair","validity_s":true})", "invalid type: boolean `true`, expected u64"},
      {R"({"command":"pair","validity_s":{}})", "invalid type: map, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(control::parse_command(c.text)), c.error) << c.text.substr(0, 80);
}

TEST(ControlReader, AnswerAndAccessFaultsInTheirExactWords) {
  // A repeated "response" concerns the variant name and carries a position, while faults inside
  // the client list do not. A client may also be given as an array with its values in field order,
  // and the u32 limit on the last one applies there as well.
  const std::pair<std::string, std::string> answers[] = {
      {R"({"response":"done","message":"a","response":"done"})", "duplicate field `response` at line 1 column 51"},
      {R"({"response":"clients","clients":[{"fingerprint":"f","name":"n","paired_unix":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"response":"clients","clients":[["f","n",1,null,"t",4294967296]]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"response":"clients","clients":{}})", "invalid type: map, expected a sequence"},
      {R"({"response":"done",)", "EOF while parsing an object at line 1 column 19"},
  };
  for (const auto& [text, error] : answers) {
    auto r = control::parse_response(text);
    // An answer that parses turns into "(decoded)", so a text accepted by mistake shows up as a
    // mismatch and `r.error()` is not called on a success.
    EXPECT_EQ(r ? std::string("(decoded)") : r.error().full(), error) << text;
  }
  // Each fault here has a position, even one about a field's type: port 1.5 is reported at column
  // 24, the closing brace. An array that is too long is refused just like one that is too short,
  // and the line count goes up after a break between keys.
  const std::pair<std::string, std::string> access[] = {
      {R"({"port":1,"token":"t"} x)", "trailing characters at line 1 column 24"},
      {R"({"port":1.5,"token":"t"})", "invalid type: floating point `1.5`, expected u16 at line 1 column 24"},
      {R"([1,"t",2])", "invalid length 3, expected 2 elements in sequence at line 1 column 9"},
      {"{\"port\":1,\n\"token\":\"t\"", "EOF while parsing an object at line 2 column 11"},
  };
  for (const auto& [text, error] : access) {
    auto r = control::parse_access(text);
    EXPECT_EQ(r ? std::string("(decoded)") : r.error().full(), error) << text;
  }
}

}  // namespace
