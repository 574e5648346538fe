// The guide: a small built-in Czech sample project that explains tarvo to a
// new user, and the prepared answers that demo mode gives instead of an agent.
#pragma once

#include "kernel/src/error.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace kernel::guide {

/// The welcome conversation that explains demo mode: the question, the answer
/// (Markdown, fifteen lines, no final line feed) and the turn's summary. The
/// Server's demo welcome conversation and the Client's guide conversation
/// both use these, byte for byte.
inline constexpr std::string_view kWelcomePrompt = "Jak tě zprovozním?";
inline constexpr std::string_view kWelcomeText =
    "Zdravím! Tohle je **ukázkový režim** — pracuju nasucho, protože zatím nemám k dispozici "
    "Claude Code s přihlášením.\n"
    "\n"
    "Co teď jde:\n"
    "\n"
    "- **Dokumenty** — projdi si `README.md` a složku `docs/`. Je v nich, jak to celé funguje a co "
    "která záložka umí.\n"
    "- **Projekt → Testy** — je tam ukázkový Běh, ať víš, jak vypadají výsledky.\n"
    "- **Projekt → Vysvětlení** — jedno hotové vysvětlení a mapa toho, na co se dá ptát.\n"
    "\n"
    "Co je potřeba udělat, aby to bylo doopravdy:\n"
    "\n"
    "1. Na počítači spustit `claude auth login`.\n"
    "2. Ověřit `claude auth status` — má odpovědět `\"loggedIn\": true`.\n"
    "3. Restartovat Server.\n"
    "\n"
    "Podrobnosti jsou v `docs/login.md`. Až budeš hotový, tenhle rozhovor zmizí a začnu pracovat "
    "s tvým projektem.";
inline constexpr std::string_view kWelcomeSummary = "Vítej v tarvo";

/// One file of the guide project.
struct File {
  std::string_view path;  ///< relative, "/"-separated
  std::string_view text;  ///< whole content
};

/// One prepared answer and the phrase that selects it.
struct Answer {
  std::string_view phrase;  ///< matched as an exact substring of the prompt
  std::string_view text;    ///< Markdown
};

/// The nine guide files, in the order `unpack` writes them.
std::span<const File> files();

/// The prepared answers, in the order they are tried.
std::span<const Answer> answers();

/// Writes the nine guide files under `dir`, creating missing directories and
/// replacing files of the same name (in place, no temporary file). Other files
/// in `dir` stay. The first failure ends it; files written before it stay.
Result<void> unpack(const std::filesystem::path& dir);

/// The answer for a demo-mode prompt: the first answer whose phrase occurs in
/// `prompt` byte for byte, else the default answer — the one for a Client that
/// has no Server yet when `no_server` is set, else the one for a Server whose
/// agent tool is not logged in. Never fails.
std::string reply_to_prompt(std::string_view prompt, bool no_server);

}  // namespace kernel::guide
