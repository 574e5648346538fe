/*
 * Turns the command line into an Args, or into a ParseExit with the text and status to end with,
 * and builds texts for the terminal. `parse_args` does the parsing without printing or exiting;
 * `Args::parse` wraps it and does both. The `*_problem` checks serve as option validators and
 * again in `check_service_keys` for values from the configuration file. `remote_command` prints
 * commands the user can paste, using the word stored by `set_program_word`, which therefore has to
 * be called first; until then the word is "tarvo".
 */
#include "server/src/cli.hpp"

#include "kernel/src/decimal.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/socket.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tarvo {
namespace {

constexpr const char* kNoUpnpShort = "Do not ask the router for a port mapping (UPnP)";
// `parse_args` swaps this in for the short text just before it renders a long help.
constexpr const char* kNoUpnpLong =
    "Do not ask the router for a port mapping (UPnP).\n\nWithout a mapping there is no direct connection "
    "behind a symmetric NAT and the relay is used. The flag is here for networks where an open port is not "
    "welcome.";

/// Plain decimal digits within T. CLI11's own conversion takes "-1" as the
/// largest unsigned value and "010" as octal.
template <std::unsigned_integral T>
CLI::Validator decimal_check() {
  // A CLI11 validator returns an empty string for success and the message otherwise. For a 16-bit
  // T, "70000" is refused with "from 0 to 65535". The empty description at the end keeps the help
  // showing a bare "PORT", as CLI11 would append it to the type name.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        if (kernel::decimal::parse<T>(text)) return {};
        return fmt::format("invalid value '{}': expected a whole number from 0 to {}", text,
                           std::numeric_limits<T>::max());
      },
      "");
}

/// A check of an option's text by one of the settings' own checks.
CLI::Validator problem_check(std::optional<std::string> (*problem)(std::string_view)) {
  // The settings' checks return nullopt when the text is fine, which becomes the empty string
  // CLI11 expects.
  return CLI::Validator([problem](std::string& text) -> std::string { return problem(text).value_or(""); }, "");
}

// Goes by the number of occurrences and not by the value, so an option given with an empty text
// still differs from one not given.
std::optional<std::string> given(const CLI::Option* opt, const std::string& value) {
  if (opt->count() == 0) return std::nullopt;
  return value;
}

/// The innermost subcommand the parser selected, or the root.
const CLI::App* selected(const CLI::App& app) {
  // Without arguments, `get_subcommands` lists the parsed subcommands, not the defined ones, so
  // the walk follows what the user typed.
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return at;
}

/// "tarvo start" for the start subcommand.
std::string path_of(const CLI::App* app) {
  std::string name;
  // Walks from the subcommand up to the root and puts each parent's name in front: "start", then
  // "tarvo start".
  for (auto* a = app; a != nullptr; a = a->get_parent()) name = a->get_name() + (name.empty() ? "" : " " + name);
  return name;
}

std::string usage_of(const CLI::App* app) {
  // `make_usage` belongs to CLI11's Formatter and not to its base class, hence the cast; another
  // kind of formatter gives an empty usage.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app->get_formatter());
  return formatter ? formatter->make_usage(app, path_of(app)) : std::string();
}

/// The help of `app` itself, not of the subcommand that was selected in it.
std::string help_of(const CLI::App* app) {
  // `app.help()` would pass the request on to the selected subcommand. For `tarvo help start` that
  // is `help`, so the formatter is called directly with the wanted one.
  return app->get_formatter()->make_help(app, path_of(app), CLI::AppFormatMode::Normal);
}

}  // namespace

// Works in three steps: define the options, parse, then turn the selected subcommand into a
// command of Args. Help and version end with status 0 and text for stdout; parse errors, unknown
// help topics and a missing subcommand end with status 2 and text for stderr.
std::variant<Args, ParseExit> parse_args(const std::vector<std::string>& args) {
  CLI::App app("Server — serves one working directory and one Client", "tarvo");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string("tarvo ") + TARVO_VERSION, "Print version");
  // No subcommand is accepted by the parser, so that case reaches the last branch below, which
  // prints the help as an error.
  app.require_subcommand(0, 1);

  Args out;
  std::string state_dir = kDefaultStateDir;
  // The root and the subcommands made below bind this option to the same variable, so `tarvo
  // --state-dir X status` and `tarvo status --state-dir X` mean the same. `default_str` changes
  // just the help; the real default is the variable's initial value.
  auto add_state_dir = [&](CLI::App* a) {
    a->add_option("--state-dir", state_dir, "The state directory: identity, authorized Clients, Conversations")
        ->type_name("STATE_DIR")
        ->default_str(kDefaultStateDir);
  };
  add_state_dir(&app);
  auto subcommand = [&](const char* name, const char* about) {
    CLI::App* s = app.add_subcommand(name, about);
    s->set_help_flag("-h,--help", "Print help");
    add_state_dir(s);
    return s;
  };

  // Numbers such as `port` stay text here and are converted after parsing by the same decimal
  // parser that the validators use, which keeps CLI11's own conversion out. The initial value of
  // `address` is its effective default.
  std::string dir, config, address = "0.0.0.0", port, service, service_fp, pairing, secret, secret_file, log;
  std::vector<std::string> agent;
  bool no_upnp = false;
  CLI::App* start = subcommand("start", "Starts the Server");
  auto* o_dir = start->add_option(
      "--dir", dir,
      "The working directory; the current one when not given. One Server serves exactly one");
  o_dir->type_name("WORKING_DIR");
  auto* o_config = start->add_option("--config", config,
                                     "The configuration file. Command-line flags take precedence over it");
  o_config->type_name("CONFIG");
  start->add_option("--address", address, "The address the Server listens for the Client on")
      ->type_name("ADDRESS")
      ->default_str("0.0.0.0")
      ->check(problem_check(listen_address_problem));
  auto* o_port = start->add_option(
      "--port", port,
      "The UDP port the Server listens on (QUIC); 0 lets the system choose one at every start. Without it "
      "the configuration file's listen_port, else the port the system chose at the first start, kept in the "
      "state directory");
  o_port->type_name("PORT")->check(decimal_check<std::uint16_t>());
  auto* o_service = start->add_option("--service", service, "The Service address used to find the peer");
  o_service->type_name("SERVICE")->check(problem_check(service_address_problem));
  auto* o_service_fp = start->add_option(
      "--service-fingerprint", service_fp,
      "The Service certificate fingerprint. Without it the Server does not connect to the Service");
  o_service_fp->type_name("SERVICE_FINGERPRINT")
      ->check(problem_check(service_fingerprint_problem));
  auto* o_pairing = start->add_option(
      "--pairing-address", pairing,
      "The address put into the pairing code when a direct connection is used. The default is the "
      "computer's address on the local network; the Android emulator wants `10.0.2.2`");
  o_pairing->type_name("PAIRING_ADDRESS");
  // The variable is read below, not by the parser, so that a secret given
  // on the command line can be told apart from one in the environment.
  auto* o_secret = start->add_option(
      "--secret", secret,
      fmt::format("The shared Service secret. It is never written to the log. Given here, every local user can "
                  "read it in the process list: prefer the environment variable {} or --secret-file",
                  kSecretVariable));
  o_secret->type_name("SECRET");
  auto* o_secret_file = start->add_option(
      "--secret-file", secret_file,
      fmt::format("A file holding the shared Service secret (one line; keep it readable by you only). It takes "
                  "precedence over {}",
                  kSecretVariable));
  // Giving both options is a parse error, so the code below has no order of precedence to settle
  // between them.
  o_secret_file->type_name("SECRET_FILE")->excludes(o_secret);
  auto* o_log = start->add_option(
      "--log", log,
      "The log filter: a level (error, warn, info, debug, trace or off), and target=level directives for "
      "parts of the Server, separated by commas, such as info,server::session=debug. Without it the "
      "configuration file's log_level, else info; the environment variable TARVO_LOG takes precedence");
  o_log->type_name("LOG");
  auto* o_agent = start->add_option(
      "--agent", agent,
      "The command for the agent host. The default is `node` and `agent-host/` next to the Server binary");
  // One `--agent` can take several words, and repeated ones are joined in order: `--agent node
  // --agent host.js` gives the two words node and host.js.
  o_agent->type_name("AGENT_COMMAND")
      ->expected(1, CLI::detail::expected_max_vector_size)
      ->allow_extra_args()
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* o_no_upnp = start->add_flag("--no-upnp", no_upnp, kNoUpnpShort);

  subcommand("fingerprint", "Prints the fingerprint of the Server identity");
  subcommand("status", "Shows the state of a running Server");

  // Used as it stands when the option is missing, so it must be a valid number. The limits of 30
  // and 3600 are not applied here: 5 is passed on as 5.
  std::string validity = "600";
  bool cancel = false;
  CLI::App* pair = subcommand("pair", "Generates a pairing code and shows it as a QR code");
  pair->add_option("--validity", validity,
                   "The validity of the code in seconds, from 30 to 3600 (a value outside is taken as the "
                   "nearer limit)")
      ->type_name("VALIDITY")
      ->default_str("600")
      ->check(decimal_check<std::uint64_t>());
  pair->add_flag("--cancel", cancel, "Invalidates a code that is still valid");

  std::string revoke;
  CLI::App* clients = subcommand("clients", "Lists the authorized Clients");
  auto* o_revoke = clients->add_option("--revoke", revoke,
                                       "Revokes a Client by fingerprint. It also ends its running connection");
  o_revoke->type_name("REVOKE");

  subcommand("stop", "Shuts a running Server down in an orderly way");

  std::vector<std::string> help_for;
  CLI::App* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("subcommand", help_for, "The subcommand whose help to print")->type_name("SUBCOMMAND");

  // The long help (--help and the help subcommand) explains --no-upnp in full.
  bool long_help = std::find(args.begin(), args.end(), "--help") != args.end();
  // CLI11 takes arguments from the end of the vector, so this overload of `parse` expects them in
  // reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The help and version signals derive from ParseError, so their handlers must come before the
  // general one; otherwise `--help` would end with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // Can wait until now because the text is rendered by the `help()` call below, which passes on
    // to the selected subcommand. With `-h` alone the short text stays.
    if (long_help) o_no_upnp->description(kNoUpnpLong);
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    const CLI::App* at = selected(app);
    return ParseExit{2, {}, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", e.what(),
                                        usage_of(at))};
  }

  if (help->parsed()) {
    o_no_upnp->description(kNoUpnpLong);
    const CLI::App* target = &app;
    // Each name is looked up within the previous one, starting at the root, so `help` without
    // names prints the root's help. An unknown name makes `get_subcommand` throw and leaves `next`
    // null, and `help help` is refused the same way.
    for (auto& name : help_for) {
      const CLI::App* next = nullptr;
      try {
        next = target->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (next == nullptr || next == help)
        return ParseExit{2, {}, fmt::format("error: unrecognized subcommand '{}'\n\n{}", name, usage_of(&app))};
      target = next;
    }
    return ParseExit{0, help_of(target), {}};
  }

  out.state_dir = state_dir;
  if (start->parsed()) {
    Start s;
    // Options that did not occur leave the field at its initial value, so the absence of a flag
    // stays visible to the caller.
    if (o_dir->count()) s.working_dir = dir;
    if (o_config->count()) s.config = config;
    s.address = address;
    if (o_port->count()) s.port = kernel::decimal::parse<std::uint16_t>(port);
    s.service = given(o_service, service);
    s.service_fingerprint = given(o_service_fp, service_fp);
    s.pairing_address = given(o_pairing, pairing);
    s.secret = given(o_secret, secret);
    // Must be set before the environment is read below; afterwards `secret` could hold a value
    // from either source.
    s.secret_on_command_line = s.secret.has_value();
    // The environment variable is the last resort: it is read when neither `--secret-file` nor
    // `--secret` was given.
    if (o_secret_file->count()) {
      s.secret_file = secret_file;
    } else if (!s.secret) {
      if (const char* value = std::getenv(kSecretVariable)) s.secret = value;
    }
    s.log = given(o_log, log);
    if (o_agent->count()) s.agent_command = agent;
    s.no_upnp = no_upnp;
    out.command = std::move(s);
  } else if (app.get_subcommand("fingerprint")->parsed()) {
    out.command = Fingerprint{};
  } else if (app.get_subcommand("status")->parsed()) {
    out.command = Status{};
  } else if (pair->parsed()) {
    // The dereference relies on the validator: the text is either the initial "600" or has passed
    // `decimal_check` for the same type.
    out.command = Pair{*kernel::decimal::parse<std::uint64_t>(validity), cancel};
  } else if (clients->parsed()) {
    out.command = Clients{given(o_revoke, revoke)};
  } else if (app.get_subcommand("stop")->parsed()) {
    out.command = Stop{};
  } else {
    return ParseExit{2, {}, app.help()};
  }
  return out;
}

// Returns just for a command to run. Otherwise it writes the prepared texts and ends the process,
// so callers need no error path.
Args Args::parse(int argc, char** argv) {
  // Skips the program name; with an argc of 0 there is none to skip, and the range stays empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_args(args);
  if (auto* args_out = std::get_if<Args>(&parsed)) return std::move(*args_out);
  auto& exit = std::get<ParseExit>(parsed);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

// Removes one line ending and keeps other whitespace, which counts as part of the secret:
// "abc\r\n" gives "abc", and "abc \n" keeps its space. A file with nothing but a newline is
// reported as empty.
kernel::Result<std::string> read_secret_file(const std::filesystem::path& path) {
  auto text = kernel::platform::read_file(path);
  if (!text) return std::move(text).error().context(fmt::format("čtení tajemství Služby z {}", path.string()));
  std::string secret = std::move(*text);
  // "\n" has to go first, since the "\r" of a Windows line ending is the last character only after
  // that.
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) return kernel::Error::format("soubor {} s tajemstvím Služby je prázdný", path.string());
  return secret;
}

std::optional<std::string> service_address_problem(std::string_view text) {
  if (kernel::socket::parse_address(text)) return std::nullopt;
  return fmt::format("adresa Služby \u201E{}\" není IP adresa s portem (například 203.0.113.7:4433 nebo "
                     "[2001:db8::7]:4433; jména počítačů se nepřekládají)",
                     text);
}

// IPv6 needs its brackets because of the appended port: `[::1]` becomes `[::1]:0`, while a bare
// `::1` would become `::1:0`, where the port no longer stands apart.
std::optional<std::string> listen_address_problem(std::string_view text) {
  // The port is joined on at the start; any one tells whether the address parses.
  if (kernel::socket::parse_address(fmt::format("{}:0", text))) return std::nullopt;
  return fmt::format("adresa \u201E{}\" není IP adresa (například 0.0.0.0, 127.0.0.1 nebo [::1]; IPv6 v "
                     "hranatých závorkách, jména počítačů se nepřekládají)",
                     text);
}

std::optional<std::string> service_fingerprint_problem(std::string_view text) {
  // Uppercase digits are refused, not converted, so an accepted fingerprint has a single spelling.
  const bool hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (hex) return std::nullopt;
  return fmt::format("otisk Služby \u201E{}\" nemá 64 hexadecimálních znaků (0–9, a–f malými písmeny)", text);
}

// Covers values that did not pass the option validators. A key whose flag was given is skipped, as
// the flag takes precedence, and so is an absent key. The address is checked first, and the first
// problem found is the one returned, with the key and the configuration file named.
kernel::Result<void> check_service_keys(const std::optional<std::string>& address,
                                        const std::optional<std::string>& fingerprint,
                                        const std::filesystem::path& path, bool address_given,
                                        bool fingerprint_given) {
  auto refuse = [&](const char* key, const std::string& why) {
    return kernel::Error(why).context(fmt::format("klíč {} v konfiguraci {}", key, path.string()));
  };
  if (address && !address_given)
    if (auto why = service_address_problem(*address)) return refuse("service_address", *why);
  if (fingerprint && !fingerprint_given)
    if (auto why = service_fingerprint_problem(*fingerprint)) return refuse("service_fingerprint", *why);
  return kernel::success();
}

// Quotes as little as the text needs: plain words stay bare, others go into single quotes, and
// those with control characters into `$'...'`. An empty text fails the first test but passes the
// second and becomes `''`, so it remains an argument.
std::string shell_word(std::string_view text) {
  auto plain = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // The unsigned parameter matters: as a signed char, a UTF-8 byte from 0x80 up would be negative
  // and count as a control character.
  auto control = [](unsigned char c) { return c < 0x20 || c == 0x7f; };
  if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
  if (std::none_of(text.begin(), text.end(), control)) {
    std::string out = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds `\'` and
    // opens it again: it's becomes `'it'\''s'`.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // In this form bash decodes escapes, so control characters stay visible and on one line. A
  // newline followed by b is written `\x0ab`: the two fixed digits use up the escape, and b stays
  // a letter.
  std::string out = "$'";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') out += fmt::format("\\{}", c);
    else if (control(u)) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out + "'";
}

namespace {
/// `path` without "." and ".." steps and without a separator at its end.
std::filesystem::path tidy(const std::filesystem::path& path) {
  // Works on the text alone, without touching the disk. "a/b/" has no filename after normalising,
  // so its parent "a/b" is taken; "/" has no relative part and stays.
  auto normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}
}  // namespace

namespace {
// Shared by the whole process and not locked, so it should be set before other threads build
// commands.
std::string& program_word_set() {
  static std::string word = "tarvo";
  return word;
}
}  // namespace

// Picks the shortest word that starts this same program again from `cwd`: the bare name if PATH
// leads to it, a relative path if it lies below `cwd`, else the absolute path.
std::string program_word(std::string_view started_as, const std::filesystem::path& cwd,
                         const std::optional<std::filesystem::path>& on_path) {
  namespace fs = std::filesystem;
  if (started_as.empty()) return "tarvo";
  // Without a slash the shell found the program through PATH, so the typed word works again.
  if (started_as.find('/') == std::string_view::npos) return shell_word(started_as);
  // Joining an absolute `started_as` to `cwd` yields `started_as` itself, so both kinds of path
  // are covered.
  const fs::path exe = (cwd / fs::path(started_as)).lexically_normal();
  std::error_code ec;
  // Compares the files themselves, so a symlink on PATH to this binary counts as the same program.
  // If the comparison fails, a path is used.
  if (on_path && fs::equivalent(*on_path, exe, ec) && !ec) return "tarvo";
  // With `cwd` /home/u/p, the program /home/u/p/build/tarvo gives build/tarvo. /home/u/bin/tarvo
  // gives ../bin/tarvo, whose first step shows that it lies outside, so the absolute path is
  // returned.
  const fs::path below = exe.lexically_relative(cwd.lexically_normal());
  if (below.empty() || *below.begin() == "..") return shell_word(exe.string());
  // Without a directory a shell would look for it on PATH.
  return shell_word(below.has_parent_path() ? below.string() : "./" + below.string());
}

void set_program_word(std::string word) { program_word_set() = std::move(word); }

std::string remote_command(std::string_view subcommand, const std::filesystem::path& state_dir) {
  std::string command = fmt::format("{} {}", program_word_set(), subcommand);
  // The flag is left out for the default directory. The comparison is textual, so another spelling
  // of that directory, such as its absolute path, just adds a flag that is not needed.
  if (tidy(state_dir) == tidy(kDefaultStateDir)) return command;
  // Absolute, so that it works from a second terminal in any directory.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(state_dir, ec);
  // From /home/me, the directory "my state" gives `--state-dir '/home/me/my state'`. If the
  // absolute path cannot be formed, the path is printed as given.
  return fmt::format("{} --state-dir {}", command, shell_word(tidy(ec ? state_dir : absolute).string()));
}

// The first entry of the chain becomes the headline and the rest its causes. The chain must not be
// empty, as `front` is read unchecked.
std::string error_print(const kernel::Error& error) {
  const auto& chain = error.chain();
  std::string out = fmt::format("Error: {}\n", chain.front());
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is indented without a number; from two on they count from 0, as in "    0: "
  // and "    1: ".
  bool numbered = chain.size() > 2;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // Continuation lines align with the text above: a number padded to 5 places plus ": " takes 7
    // columns.
    std::string indent = numbered ? std::string(7, ' ') : std::string(4, ' ');
    out += numbered ? fmt::format("{:>5}: ", i - 1) : indent;
    std::string_view text = chain[i];
    std::size_t at;
    // Copies the text line by line and indents what follows a line break; the piece after the last
    // break is appended below the loop.
    while ((at = text.find('\n')) != std::string_view::npos) {
      out.append(text.substr(0, at));
      out += "\n" + indent;
      text.remove_prefix(at + 1);
    }
    out.append(text);
    out += '\n';
  }
  return out;
}

}  // namespace tarvo
