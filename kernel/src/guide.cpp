#include "kernel/src/guide.hpp"

#include "kernel/src/platform.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kernel::guide {
namespace {

constexpr std::string_view kReadme = R"md(# Vítej v tarvo

Tohle je ukázkový projekt. Vidíš ho, protože telefon ještě není spárovaný se Serverem, nebo proto, že Claude Code na počítači, kde Server běží, není přihlášený. Dokumenty, testy i vysvětlení, které tu najdeš, jsou jen ukázka; jakmile bude všechno zapojené, uvidíš místo nich svůj vlastní projekt.

## Jak to celé stojí

tarvo má tři části:

- **Agent** je Claude Code. Běží na tvém počítači přímo v adresáři projektu a dělá skutečnou práci: čte kód, píše soubory, spouští testy.
- **Server** je prostředník na počítači. Uchovává konverzace, spouští Agenta, zrcadlí dokumenty projektu do telefonu a zjišťuje stav gitu.
- **Telefon** je okno. Píšeš z něj zadání, schvaluješ Agentovy kroky a čteš výsledky; projekt ani Agent v telefonu nejsou.

## Zprovoznění krok za krokem

1. **Stáhni Server.** Server tarvo je jeden spustitelný soubor; stáhni ho ze stránky vydání projektu tarvo a ulož ho, kam chceš.
2. **Nainstaluj Claude Code a přihlas se.** Na počítači spusť `claude auth login` a přihlášení ověř příkazem `claude auth status`. Místo předplatného můžeš Agentovi dát API klíč v proměnné prostředí `ANTHROPIC_API_KEY`.
3. **Spusť Server v adresáři projektu.** Přejdi do adresáře svého projektu a spusť `tarvo start`. Server v tom okně poběží, dokud ho nezastavíš.
4. **Vydej párovací kód.** Ve druhém okně ve stejném adresáři spusť `tarvo pair`. Vypíše QR kód a text, který začíná „tapair:“. Kód platí jen chvíli a spáruje jediný telefon.
5. **Spáruj telefon.** V aplikaci klepni na lištu ukázkového režimu nahoře a QR kód naskenuj, nebo text kódu vlož.

## Jak funguje spojení

Když jsou telefon a počítač ve stejné síti, spojí se napřímo. Jinak jde spojení přes relay Službu: ta jen přeposílá šifrované bajty, do obsahu nevidí a nic neukládá. Přenos přes Službu má denní datový limit, proto telefon stahuje obrázky a velké soubory, až když je otevřeš.

## Kdyby to nešlo

- **Server píše, že Claude Code není přihlášený.** Přihlas se příkazem `claude auth login` a Server restartuj; stav přihlášení se čte jen při startu.
- **Telefon kód nepřijme.** Kód už mohl vypršet nebo ho použil jiný telefon. Vydej nový příkazem `tarvo pair`.
- **Telefon se nepřipojí.** Zkontroluj, že Server běží, a když nejsou oba ve stejné síti, že má Server nastavenou Službu.

Podrobněji: [přihlášení Agenta](docs/login.md), [jak to funguje](docs/how-it-works.md), [co která záložka umí](docs/tabs.md).
)md";

constexpr std::string_view kLogin = R"md(# Přihlášení Agenta

Agent běží na počítači, a proto se přihlašuje tam. Do telefonu nikdy nezadáváš heslo ani klíč.

## Předplatné

```sh
claude auth login
claude auth status
```

Server zjišťuje stav přihlášení při startu. Když se přihlásíš, až když Server běží, restartuj ho.

## API klíč místo předplatného

```sh
export ANTHROPIC_API_KEY=sk-ant-api03-XXXXXXXXXXXXXXXXXXXXXXXX
```

Server musí běžet ve stejném prostředí, kde je proměnná nastavená, jinak ji Agent neuvidí.

## Proč to Server neřeší sám

Přihlášení patří nástroji Agenta a tvému účtu. Server ho jen ověří a Agenta spouští; tvoje přihlašovací údaje nikdy nečte, neukládá ani neposílá do telefonu.
)md";

constexpr std::string_view kHowItWorks = R"md(# Jak to funguje

```mermaid
flowchart LR
  T[Telefon] <-->|šifrovaný kanál| S[Server]
  T -.-> R[Relay Služba] -.-> S
  S --> A[Agent]
  A --> P[Projekt]
```

## Server

Běží na počítači v adresáři projektu. Drží konverzace, spouští Agenta, zrcadlí dokumenty do telefonu a čte stav gitu.

## Relay Služba

Pomáhá, když telefon a počítač nejsou ve stejné síti. Přeposílá jen šifrované bajty a do obsahu nevidí.

## Telefon

Je okno do projektu: píšeš zadání, schvaluješ kroky Agenta a čteš výsledky.

## Cesta jednoho zadání

1. Napíšeš zadání v telefonu a odešleš ho.
2. Zadání dorazí šifrovaným kanálem na Server a ten ho zařadí do konverzace.
3. Server ho předá Agentovi, který pracuje přímo v projektu.
4. Agent průběžně odpovídá; když chce něco změnit, požádá tě o schválení.
5. Soubor, který Agent zapsal, dorazí do telefonu zrcadlem dokumentů.
)md";

constexpr std::string_view kTabs = R"md(# Co která záložka umí

## Konverzace

Tady mluvíš s Agentem. Píšeš zadání, přikládáš obrázky, schvaluješ jeho kroky a sleduješ, jak práce postupuje.

## Dokumenty

Zrcadlo dokumentů projektu. Můžeš je číst, upravovat, zakládat složky i mazat; změny se hned zapíšou na počítač.

## Projekt

Tři pohledy na projekt: Testy ukazují dokumentaci testů a výsledky běhů, Git větve, historii a změny a Vysvětlení mapu toho, co ti Agent umí vysvětlit.

## Náhled

Otevře webovou aplikaci, která na počítači poslouchá na povoleném portu, jako by běžela v telefonu.

## Nastavení

Párování se Serverem, model a úsilí Agenta, upozornění a stav spojení.
)md";

constexpr std::string_view kMap = R"md(# Co lze vysvětlit

Aktualizováno: 2026-01-01

## Celkový pohled

- **Jak to celé funguje** — kdo je Server, kdo Agent a co dělá telefon
- **Proč Agent běží na počítači** — proč práce a přihlášení patří počítači
- **Co stojí data** — kolik se přenáší a proč se obrázky stahují až na požádání

## Konkrétní části

- **Přihlášení Agenta** — jak přihlásit Claude Code na počítači `docs/login.md`
- **Záložky aplikace** — co která záložka v telefonu umí `docs/tabs.md`
- **Cesta jednoho zadání** — co se děje od odeslání zadání po zapsaný soubor `docs/how-it-works.md`
)md";

constexpr std::string_view kHowItAllWorks = R"md(# Jak to celé funguje

Co se vlastně děje, když v telefonu napíšeš zadání?

Server je program, který běží na tvém počítači v adresáři projektu. Je to prostředník: uchovává konverzace, spouští Agenta, posílá do telefonu zrcadlo dokumentů a zjišťuje stav gitu. Sám nic neprogramuje, jen drží všechno pohromadě.

Agent je Claude Code, nástroj, který umí číst a psát kód. Server ho spouští na stejném počítači a předává mu tvoje zadání. Agent pracuje přímo se soubory projektu, spouští testy a příkazy, a když chce udělat něco důležitého, požádá tě přes telefon o schválení.

Telefon je okno. Nic se v něm nepočítá a projekt v něm neleží; ukazuje, co Server pošle, a posílá zpátky tvoje zadání a rozhodnutí. Proto můžeš telefon kdykoli zavřít a Agent mezitím pracuje dál.

Agent běží na počítači proto, že tam je repozitář, nástroje a přihlášení. Kdyby běžel jinde, musel by se celý projekt kopírovat tam a zpátky a s ním i přístupové údaje. Takhle zůstává všechno na tvém počítači a telefon vidí jen to, co potřebuje.
)md";

constexpr std::string_view kCriteria = R"md(# Kritéria pokrytí

Ukázkový přehled kritérií pokrytí průvodce.

## Unit

- **Přihlášení Agenta** — ověřuje, že Server pozná nepřihlášený i chybějící Claude Code.
- **Rozbalení průvodce** — ověřuje, že ukázkový projekt se rozbalí celý a znovu stejně.
)md";

constexpr std::string_view kUnitDocs = R"md(# Ukázkový režim

Úroveň: unit

### UNIT-001 — Nepřihlášený Claude Code se pozná

**Ověřuje:** že Server pozná nepřihlášený Claude Code a zapne ukázkový režim.

**Předpoklady:** Claude Code je nainstalovaný, ale není přihlášený.

**Očekávaný výsledek:** Server běží v ukázkovém režimu a telefon vidí průvodce.

### UNIT-002 — Přihlášený Agent průvodce nezapne

**Ověřuje:** že s přihlášeným Agentem Server ukázkový režim nezapne.

**Předpoklady:** Claude Code je nainstalovaný a přihlášený.

**Očekávaný výsledek:** Server obsluhuje Pracovní adresář a zadání jdou Agentovi.

### UNIT-003 — Chybějící Claude Code se pozná taky

**Ověřuje:** že Server pozná, když Claude Code na počítači vůbec není.

**Předpoklady:** program `claude` se nedá spustit.

**Očekávaný výsledek:** Server běží v ukázkovém režimu a vysvětlí, jak Claude Code nainstalovat.
)md";

constexpr std::string_view kUnitResults = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="pruvodce" tests="3" failures="1" errors="0" skipped="0" timestamp="2026-01-01T09:00:00Z">
  <properties>
    <property name="commit" value="0000000000000000000000000000000000000000"/>
    <property name="uroven" value="unit"/>
  </properties>
  <testcase classname="UNIT-001.login" name="Nepřihlášený Claude Code se pozná" time="0.012"/>
  <testcase classname="UNIT-002.login" name="Přihlášený Agent průvodce nezapne" time="0.009"/>
  <testcase classname="UNIT-003.login" name="Chybějící Claude Code se pozná taky" time="0.015">
    <failure message="ukázkový režim se nezapnul">Očekáván ukázkový režim, Server ale čekal na Agenta.</failure>
  </testcase>
</testsuite>
)xml";

constexpr std::string_view kWhyOnComputer = R"md(# Proč Agent běží na počítači

Agent potřebuje k práci repozitář: soubory projektu, jeho historii, nástroje na sestavení a testy. To všechno je na tvém počítači, a proto tam běží i Agent. Nic se nemusí kopírovat jinam a zpátky.

Z toho plyne, že i přihlášení patří počítači. Claude Code se přihlašuje na počítači a telefon nikdy nevidí heslo ani klíč; jen posílá zadání a dostává odpovědi.

A protože práce neběží v telefonu, telefon může být kdekoli. Můžeš ho zamknout, odejít nebo ztratit signál a Agent mezitím pracuje dál. Až se vrátíš, konverzace na tebe počká.
)md";

constexpr std::string_view kDataCost = R"md(# Co stojí data

Přímé spojení ve stejné síti nestojí nic: data jdou jen mezi telefonem a počítačem. Když jde spojení přes relay Službu, platí pro něj denní datový limit, a proto tarvo šetří.

Zrcadlo dokumentů přenáší dopředu jen to, co je malé a užitečné: strom adresářů a textové dokumenty. Obrázky a velké soubory se stahují, až když je v telefonu otevřeš.

Pro představu: změřený ukázkový projekt měl 6 503 souborů, které se dají zrcadlit, a 296 z nich byly dokumenty v Markdownu. Dopředu se přenesl strom a ty texty; zbytek čekal, až o něj telefon požádá.

Po novém připojení se nepřenáší všechno znovu. Telefon a Server porovnají otisky stromu a přenesou jen to, co se mezitím změnilo.
)md";

constexpr std::string_view kDefaultServer = R"md(Tohle je **ukázkový režim** — Server běží, ale Claude Code na počítači není přihlášený, takže nemám čím pracovat. Odpovídám z připraveného textu.

**1. Přihlas Claude Code.** Na počítači, kde běží Server, spusť `claude auth login`. Pokud Claude Code ještě nemáš, najdeš ho na https://www.anthropic.com/claude-code.

**2. Ověř to.** `claude auth status` musí hlásit, že jsi přihlášený. Stačí i API klíč v proměnné `ANTHROPIC_API_KEY`, jen Server musí běžet ve stejném prostředí.

**3. Restartuj Server.** Stav přihlášení se čte při startu: Server zastav klávesami Ctrl-C a spusť ho znovu.

Pak tahle konverzace zmizí a začne práce na tvém projektu. Podrobnosti najdeš v průvodci v dokumentu docs/login.md.
)md";

constexpr std::string_view kDefaultNoServer = R"md(Tohle je **ukázkový režim** — telefon zatím nemá s čím mluvit, takže odpovídám z připraveného textu.

**1. Stáhni Server na počítač.** Server tarvo je jeden spustitelný soubor; stáhni ho ze stránky vydání projektu tarvo.

**2. Nainstaluj Claude Code a přihlas se.** Claude Code najdeš na https://www.anthropic.com/claude-code. Přihlas se příkazem `claude auth login` a ověř to příkazem `claude auth status`. Místo předplatného stačí API klíč v proměnné `ANTHROPIC_API_KEY`.

**3. Spusť Server v adresáři projektu.**

```sh
cd cesta/k/projektu
tarvo start
```

**4. Vydej párovací kód.** Ve druhém okně ve stejném adresáři:

```sh
tarvo pair
```

Vypíše QR kód a text, který začíná „tapair:“.

**5. Spáruj telefon.** Klepni na lištu ukázkového režimu nahoře a QR kód naskenuj, nebo text kódu vlož.

**Jak to spojení vlastně funguje.** Když jsou telefon a počítač ve stejné síti, spojí se napřímo. Jinak jde spojení přes relay Službu, která jen přeposílá šifrované bajty a do obsahu nevidí; má denní datový limit, proto se obrázky stahují, až když je otevřeš.

Mezitím se můžeš porozhlédnout v záložce Dokumenty: README.md a adresář docs vysvětlují, jak tarvo funguje.
)md";

constexpr std::array<File, 9> kFiles{{
    {"README.md", kReadme},
    {"docs/login.md", kLogin},
    {"docs/how-it-works.md", kHowItWorks},
    {"docs/tabs.md", kTabs},
    {"docs/explanations/map.md", kMap},
    {"docs/explanations/how-it-all-works.md", kHowItAllWorks},
    {"tests/docs/criteria.md", kCriteria},
    {"tests/docs/unit/guide.md", kUnitDocs},
    {"tests/results/unit/2026-01-01T09-00-00-0000000.xml", kUnitResults},
}};

constexpr std::array<Answer, 6> kAnswers{{
    {"Jak to celé funguje", kHowItAllWorks},
    {"Proč Agent běží na počítači", kWhyOnComputer},
    {"Co stojí data", kDataCost},
    {"Přihlášení Agenta", kLogin},
    {"Záložky aplikace", kTabs},
    {"Cesta jednoho zadání", kHowItWorks},
}};

/// The guide lives in the state directory, so its files are the owner's only.
Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
  return platform::write_owner_only(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

std::span<const File> files() { return kFiles; }

std::span<const Answer> answers() { return kAnswers; }

Result<void> unpack(const std::filesystem::path& dir) {
  for (const auto& file : kFiles) {
    auto path = dir / std::filesystem::path(file.path);
    auto parent = path.parent_path();
    TARVO_TRY(platform::create_private_dirs(parent).context(fmt::format("vytvoření {}", parent.string())));
    auto written = write_whole(path, file.text);
    if (!written) return std::move(written).context(fmt::format("zápis {}", path.string()));
  }
  return success();
}

std::string reply_to_prompt(std::string_view prompt, bool no_server) {
  for (const auto& answer : kAnswers)
    if (prompt.find(answer.phrase) != std::string_view::npos) return std::string(answer.text);
  return std::string(no_server ? kDefaultNoServer : kDefaultServer);
}

}  // namespace kernel::guide
