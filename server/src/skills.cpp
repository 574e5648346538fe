/*
 * Carries the texts of a fixed set of skills in the program and keeps their copies below a
 * project's `.claude/skills` directory in step with them. `read_skill` fetches an installed copy,
 * `file_state` compares it with the built-in text, and from that `state` builds a report while
 * `install` decides what to write. The version in each text's marker line tells a copy from
 * another version apart from one edited by hand. Files are reached through directory descriptors
 * opened step by step, which `Fd` owns and closes. Nothing is remembered between calls: each one
 * reads the disk again.
 */
#include "server/src/skills.hpp"

#include "kernel/src/ascii.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/utf8.hpp"

#include "kernel/src/log.hpp"

#include <array>
#include <utility>

namespace server::skills {
namespace {

namespace fs = std::filesystem;
using kernel::Error;
using kernel::Result;
using kernel::ascii::trim;

// The texts are compared byte for byte with installed files: any change here
// must come with a new version number in the marker line.
constexpr std::string_view kTestDocs = R"skill(---
name: tarvo-test-docs
description: Zapisuje dokumentaci testů do tests/docs/<úroveň>/ v tvaru, který umí přečíst mobilní aplikace tarvo. Použij vždy, když vytváříš nebo měníš testy, testovací případy nebo jejich popis.
---
<!-- tarvo-skill-verze: 1 -->

# Dokumentace testů

Mobilní aplikace tarvo ukazuje uživateli, co testy v projektu ověřují. Čte k tomu dokumentaci testů v pevném tvaru; co se od tvaru odchyluje, aplikace nezobrazí. Drž se proto pravidel níže přesně.

## Kam se zapisuje

Každé kritérium má vlastní soubor `tests/docs/<úroveň>/<kritérium>.md`.

- Úroveň je právě jedna z těchto: `unit`, `integration`, `system`, `e2e`, `performance-ui`, `performance-backend`. Jiné názvy adresářů aplikace nezná.
- Kritérium je krátký název v kebab-case, například `prihlaseni` nebo `export-faktur`.
- Jeden soubor popisuje případy jednoho kritéria na jedné úrovni.

## Identifikátor případu

Každý testovací případ má identifikátor z předpony úrovně, pomlčky a trojmístného čísla doplněného nulami zleva:

| úroveň | předpona | příklad |
|---|---|---|
| `unit` | `UNIT` | `UNIT-001` |
| `integration` | `INT` | `INT-014` |
| `system` | `SYS` | `SYS-003` |
| `e2e` | `E2E` | `E2E-020` |
| `performance-ui` | `PERFUI` | `PERFUI-002` |
| `performance-backend` | `PERFBE` | `PERFBE-007` |

- Číslo je jedinečné v rámci celé úrovně, ne jen jednoho souboru.
- Identifikátory se nikdy nepřečíslovávají a nikdy se nepoužijí znovu. Nový případ dostane nejvyšší dosud použité číslo úrovně plus jedna.
- Zrušený případ se nemaže: ponech jeho nadpis a označ ho jako zrušený (například „Zrušeno: …“ s důvodem v prvním odstavci).
- Stejný identifikátor patří do testového kódu (do názvu třídy nebo testu), aby se dal spárovat s výsledky běhu.

## Tvar souboru

```markdown
# Přihlášení

Úroveň: unit

### UNIT-001 — Správné heslo přihlásí

**Ověřuje:** že uživatel se správným heslem se přihlásí.

**Předpoklady:** účet existuje a není zablokovaný.

**Očekávaný výsledek:** aplikace ukáže úvodní obrazovku.
```

- Soubor začíná nadpisem první úrovně s lidským názvem kritéria.
- Následuje řádek `Úroveň: ` s úrovní přesně tak, jak se jmenuje její adresář.
- Každý případ má jeden řádek nadpisu ve tvaru `### ` + identifikátor + ` — ` + název. Mezi identifikátorem a názvem je dlouhá pomlčka s mezerou na obou stranách.
- Identifikátor se v souboru objeví jako nadpis právě jednou.
- Každý případ má tři povinné tučné oddíly: **Ověřuje:**, **Předpoklady:** a **Očekávaný výsledek:**. Žádný nevynechávej; když není co uvést, napiš „žádné“.
- Piš česky, věcně a celými větami.

## U výkonnostních úrovní

Na úrovních `performance-ui` a `performance-backend` popiš, co se měří a za jakých podmínek (data, zátěž, prostředí). Prahové hodnoty do dokumentace nepiš: naměřené hodnoty patří do výsledků běhu a o úspěchu případu nerozhodují.

## Když měníš existující testy

- Dokumentace a testový kód se mění spolu, ve stejné změně. Nový test bez popisu ani popis bez testu nenechávej.
- Když se změní, co test ověřuje, uprav jeho oddíly; identifikátor zůstává.
- Když test přesouváš na jinou úroveň, dostane nový identifikátor té úrovně a starý případ označ jako zrušený s odkazem na nový.
- Před přidáním případu projdi všechny soubory úrovně a najdi nejvyšší použité číslo.

Výsledky běhů testů zapisuj podle dovednosti `tarvo-test-results`, přehled kritérií pokrytí podle dovednosti `tarvo-criteria`.
)skill";

// The text starts right after the opening parenthesis so that `---` is the first line of the
// installed file; a line break there would become part of it. The `name:` line, the entry in
// `kBundled` and the directory name have to agree. The six levels are also listed in `kTestDocs`,
// and this text sends the reader to `tarvo-test-docs` by name, so a change to a level or to a
// skill's name touches both texts.
constexpr std::string_view kTestResults = R"skill(---
name: tarvo-test-results
description: Zapisuje výsledky běhu testů jako JUnit XML do tests/results/<úroveň>/ v tvaru, který umí přečíst mobilní aplikace tarvo. Použij vždy, když spouštíš testy nebo zaznamenáváš jejich výsledek.
---
<!-- tarvo-skill-verze: 1 -->

# Výsledky běhů testů

Mobilní aplikace tarvo ukazuje uživateli, jak dopadly běhy testů, a páruje je s dokumentací testů. Čte k tomu soubory JUnit XML v pevném tvaru. Co se od tvaru odchyluje, aplikace nepřečte nebo ukáže špatně.

## Kam se zapisuje

Každý běh testů jedné úrovně je jeden soubor `tests/results/<úroveň>/<čas>-<krátký commit>.xml`.

- Úroveň je jedna z `unit`, `integration`, `system`, `e2e`, `performance-ui`, `performance-backend`, stejně jako u dokumentace testů.
- Čas je začátek běhu v UTC ve tvaru ISO 8601, ve kterém jsou dvojtečky nahrazené pomlčkami, například `2026-03-14T09-30-00Z`.
- Krátký commit je zkrácený otisk commitu, na kterém běh proběhl (`git rev-parse --short HEAD`).
- Existující soubor nikdy nepřepisuj. Každý běh přidá nový soubor; staré soubory jsou historie.

## Tvar souboru

```xml
<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="prihlaseni" tests="2" failures="1" errors="0" skipped="0" timestamp="2026-03-14T09:30:00Z">
  <properties>
    <property name="commit" value="plný otisk commitu"/>
  </properties>
  <testcase classname="UNIT-001.prihlaseni" name="Správné heslo přihlásí" time="0.021"/>
  <testcase classname="UNIT-002.prihlaseni" name="Špatné heslo nepřihlásí" time="0.018">
    <failure message="přihlášení prošlo">Očekáváno odmítnutí, aplikace ale uživatele přihlásila.</failure>
  </testcase>
</testsuite>
```

- Kořen je `testsuite` (nebo `testsuites` s několika `testsuite`). Počty `tests`, `failures`, `errors` a `skipped` musí odpovídat obsahu.
- Identifikátor případu je první segment atributu `classname` před první tečkou, například `UNIT-002` v `UNIT-002.prihlaseni`. Musí to být identifikátor z dokumentace testů.
- `time` je skutečná doba trvání v sekundách, jak ji ohlásil testovací nástroj. Když ji nástroj neohlásí, atribut vynech; nikdy si ji nevymýšlej.
- Vlastnosti sady nesou `commit` s plným otiskem commitu z `git rev-parse HEAD`.
- Soubor nesmí obsahovat DOCTYPE ani entity. V textech selhání nahraď `&`, `<` a `>` za `&amp;`, `&lt;` a `&gt;`.
- Neúspěšný případ má prvek `failure` (selhal předpoklad testu) nebo `error` (test spadl), přeskočený prvek `skipped`.

## Výkonnostní ukazatele

Naměřené hodnoty výkonnostních testů zapiš jako vlastnosti případu (`properties` uvnitř `testcase`). Aplikace zná přesně tyto názvy:

| vlastnost | co znamená |
|---|---|
| `metric.response-time-ms` | doba odezvy v milisekundách |
| `metric.render-time-ms` | doba vykreslení v milisekundách |
| `metric.memory-mb` | paměť v megabajtech |
| `metric.throughput-ops` | propustnost v operacích za sekundu |
| `metric.cpu-percent` | vytížení procesoru v procentech |
| `metric.transferred-kb` | přenesená data v kilobajtech |

- Hodnota je holé číslo s tečkou jako desetinným oddělovačem, bez jednotky: `value="12.5"`.
- Ukazatele nikdy nerozhodují o výsledku případu. Případ selže jen tehdy, když selže jeho vlastní ověření.

```xml
<testcase classname="PERFBE-003.export" name="Export tisíce faktur" time="4.2">
  <properties>
    <property name="metric.response-time-ms" value="4180"/>
    <property name="metric.memory-mb" value="212.4"/>
  </properties>
</testcase>
```

## Artefakty u neúspěšných případů

- Snímky obrazovky, logy a jiné přílohy neúspěšného případu ulož do `tests/results/<úroveň>/artifacts/<identifikátor>/<název souboru>`.
- Odkaz na ně dej do vlastnosti případu `artifact` s cestou relativní k adresáři úrovně, například `artifacts/E2E-004/obrazovka.png`. Jeden případ může mít víc vlastností `artifact`.
- Obrázky (`png`, `jpg`, `webp`) aplikace rovnou ukáže, ostatní typy jen vypíše jménem.
- Adresář `artifacts` drží jen artefakty posledního běhu: před uložením nových smaž staré artefakty té úrovně.

## Postup při spuštění testů

1. Zjisti úroveň testů, které spouštíš, a plný i zkrácený otisk commitu.
2. Spusť testy tak, aby nástroj vydal JUnit XML, nebo jeho výstup převeď do tvaru výše.
3. Zkontroluj, že každý `classname` začíná identifikátorem z dokumentace testů; chybějící popis doplň podle dovednosti `tarvo-test-docs`.
4. Ulož soubor pod novým jménem podle času a commitu; nic nepřepisuj.
5. U neúspěšných případů ulož artefakty a odkaž je.
6. Uživateli odpověz jednou větou: kolik případů prošlo, kolik selhalo a kam je výsledek zapsaný.
)skill";

// The marker line below the front matter is what `version` reads. With a 3 here, an installed copy
// that says 1 counts as outdated and `install` replaces it without being told to overwrite. If the
// text changed but the number stayed, the untouched copies in projects would look edited by hand
// and would be left as they are.
constexpr std::string_view kCriteria = R"skill(---
name: tarvo-criteria
description: Posuzuje kritéria pokrytí v tomhle projektu a zapisuje výsledek do tests/docs/criteria.md pro mobilní aplikaci tarvo. Použij, když máš sestavit nebo obnovit přehled kritérií, nebo když se ptají, jak náročné je něco otestovat.
---
<!-- tarvo-skill-verze: 3 -->

# Kritéria pokrytí v projektu

Mobilní aplikace tarvo ukazuje uživateli přehled kritérií pokrytí: která kritéria v projektu dávají smysl a jak náročné by bylo je splnit. Přehled je posudek nad skutečným kódem, ne obecná teorie.

## Kam se zapisuje

Jediný soubor `tests/docs/criteria.md`. Při každé změně ho přepiš celý; nic do něj nepřidávej po kouscích.

## Tvar souboru

```markdown
# Kritéria pokrytí v tomhle projektu

Aktualizováno: 2026-03-14

| Kritérium | Oblast | Náročnost | Proč |
|---|---|---|---|
| Edge coverage | Tok programu | Střední | 14 modulů, 212 větví; 9 větví ošetřuje jen chyby sítě. |
| Pair-wise coverage | Rozklad domény | Malé | Export má 4 parametry po 2–3 hodnotách, tedy 12 dvojic. |
```

- Nadpis je přesně „# Kritéria pokrytí v tomhle projektu“.
- Řádek `Aktualizováno: ` nese datum posudku ve tvaru RRRR-MM-DD.
- Tabulka má přesně sloupce „Kritérium“, „Oblast“, „Náročnost“, „Proč“ v tomto pořadí.
- Kritérium pojmenuj přesně jako v katalogu níže a oblast jako jeho kategorii.
- Náročnost je přesně jedna z hodnot „Malé“, „Střední“, „Vysoké“, „Extrémní“.
- Sloupec „Proč“ je povinný a uvádí spočítaná čísla z projektu: počty modulů, větví, podmínek, parametrů, cest nebo koncových bodů. Čísla opravdu spočítej, neodhaduj je.
- Kritéria, která v projektu nedávají smysl, vynech. Řádek „nelze použít“ nepiš.

## Katalog kritérií

- **Tok programu:** Node coverage, Edge coverage, Prime path coverage.
- **Výkon:** Baseline test, Zátěžový test, Stress test, Test stability.
- **Logické podmínky:** Predicate coverage, Clause coverage, Combinatorial coverage, Modified condition/decision coverage.
- **Požadavky:** Cause-effect graphing.
- **Proměnné:** All-defs coverage, All-uses coverage, All du-paths coverage.
- **Rozklad domény:** Each choice coverage, Pair-wise coverage, T-wise coverage, Base choice coverage, All combinations coverage.

Náročnost posuzuj podle toho, kolik práce by splnění kritéria v tomhle projektu stálo: kolik případů by bylo potřeba, jak těžké je připravit prostředí a data, a kolik z toho už stávající testy pokrývají. Když se ptají jen na jedno kritérium, odpověz v konverzaci a přehled obnov, jen pokud se posudek změnil.

## Kdy přehled obnovit

- Když o to uživatel požádá.
- Po větším kusu práce: nový modul, větší přestavba, nová úroveň testů nebo výrazně víc testů.
- Když se ptají, jak náročné je něco otestovat, a přehled je starší než poslední větší změna.

Po zápisu odpověz uživateli krátce: kolik kritérií přehled obsahuje a která jsou nejnáročnější.
)skill";

// The literal ends at its own delimiter, so quotes, backticks and the fenced examples inside need
// no escaping. The line break before the delimiter belongs to the text and is part of the byte
// comparison. The headings and line shapes in the examples are described as the form the mobile
// application reads, so rewording them changes a format and not just the wording.
constexpr std::string_view kExplanations = R"skill(---
name: tarvo-explanations
description: Vysvětluje architekturu, návrh a kód uživateli mobilní aplikace tarvo. Použij, když máš sestavit mapu vysvětlitelných položek nebo něco vysvětlit — odpověď piš rovnou do konverzace, srozumitelně a bez výpisů kódu.
---
<!-- tarvo-skill-verze: 5 -->

# Vysvětlování

Uživatel čte tvoje vysvětlení v telefonu, v mobilní aplikaci tarvo. Nevidí kód vedle sebe a nechce ho číst: chce pochopit, jak věci fungují a proč jsou udělané tak, jak jsou. Vysvětlení proto piš jako zkušený kolega, který projekt zná a má čas.

## Pořadí práce

1. Potichu si přečti všechno, co k vysvětlení potřebuješ: soubory, historii, testy. Průběžně nic nekomentuj a nevypisuj.
2. Celé vysvětlení napiš rovnou do konverzace, najednou a úplné.
3. Až na konci vysvětlení jednou ulož (viz Uložení vysvětlení). Neukládej rozpracované verze.

## Tři pravidla, která platí vždycky

1. **Nikdy nevypisuj obsah souborů.** Žádné výpisy kódu, konfigurace ani logů. Když je konkrétní místo důležité, pojmenuj ho slovy (soubor, funkce, co dělá).
2. **Nikdy nezapisuj do vysvětlovaného souboru.** Vysvětlování nic nemění; jediné, co zapisuješ, jsou soubory v `docs/explanations/`.
3. **Odpověď patří do konverzace.** Uložený soubor je kopie pro pozdější čtení, ne náhrada odpovědi.

## Jak psát

- Začni účelem: k čemu věc slouží a jaký problém řeší. Teprve potom, jak funguje.
- Odborné pojmy vysvětli, když je poprvé použiješ, jednou větou a bez dalšího žargonu.
- Piš v odstavcích o třech až pěti větách. Jeden odstavec, jedna myšlenka.
- Říkej, jaká rozhodnutí padla a jaké byly možnosti: proč je to takhle, a ne jinak, co by stála jiná cesta.
- Nepiš odrážkové seznamy všeho, co existuje. Výčet patří jen tam, kde jde opravdu o výčet (kroky postupu, pár srovnávaných možností).
- Piš česky, přímo a konkrétně. Čísla a jména z projektu jsou lepší než obecné fráze.

## Diagramy

Kresli diagramy mermaid, kdykoli pomohou pochopit vztahy, pořadí nebo stavy. Aplikace je vykresluje v přísném režimu, proto v popiscích nepoužívej HTML.

- Jeden diagram, jedna myšlenka. Nejvýš osm uzlů; větší věc rozděl do víc diagramů.
- Popisky piš česky a krátce.
- Ke každému diagramu napiš větu, co ukazuje.
- Vyber typ podle toho, co ukazuješ:

| co ukazuješ | typ diagramu |
|---|---|
| části a jejich vazby | `flowchart LR` |
| pořadí kroků mezi částmi | `sequenceDiagram` |
| stavy a přechody | `stateDiagram-v2` |
| data a jejich vztahy | `erDiagram` nebo `classDiagram` |
| časování a souběh | `gantt` nebo `sequenceDiagram` |

```mermaid
flowchart LR
  A[Telefon] --> B[Server]
  B --> C[Agent]
```

## Mapa vysvětlitelných položek

Když máš sestavit mapu, zapiš ji do `docs/explanations/map.md` a přepiš ji celou. Aplikace z ní nabízí uživateli, co si může nechat vysvětlit.

```markdown
# Co lze vysvětlit

Aktualizováno: 2026-03-14

## Celkový pohled

- **Jak to celé funguje** — hlavní části aplikace a cesta jednoho požadavku

## Konkrétní části

- **Přihlášení** — jak se ověřuje uživatel a kde se drží relace `src/auth/`
```

- Nadpis je přesně „# Co lze vysvětlit“, pod ním řádek `Aktualizováno: ` s datem.
- Nejdřív obecná skupina „## Celkový pohled“, potom „## Konkrétní části“.
- Každá položka je řádek seznamu: tučný název, „ — “ a popis. Na konec můžeš dát cestu v obrácených apostrofech.
- Celkový pohled má pět až sedm položek, konkrétních částí je nejvýš deset.
- Názvy položek piš tak, jak by se na ně uživatel zeptal; z názvu se stává zadání.

## Uložení vysvětlení

Každé vysvětlení ulož do `docs/explanations/<téma>.md`, kde téma je krátký název v kebab-case. Jedno téma, jeden soubor; doplňující otázky ke stejnému tématu připiš na konec jeho souboru.

```markdown
# Přihlášení

Aktualizováno: 2026-03-14

Týká se: `src/auth/login.ts`, `src/auth/session.ts`

Text vysvětlení…

## Lze dovysvětlit

- Proč relace vyprší po hodině?
- Co se stane, když uživatel změní heslo?
```

- Soubor má nadpis, řádek s datem, řádek `Týká se: ` se soubory, kterých se vysvětlení týká, a text vysvětlení, stejný jako v konverzaci.
- Povinný oddíl „## Lze dovysvětlit“ nabízí dvě až pět navazujících otázek. Aplikace je ukáže jako další možná zadání.
)skill";

// The order here is the order in which `install` writes and `state` reports. The size is part of
// the type and has to grow with a new entry. The names double as directory names, and both members
// point at literals that live as long as the program.
constexpr std::array<Bundled, 4> kBundled{{
    {"tarvo-test-docs", kTestDocs},
    {"tarvo-test-results", kTestResults},
    {"tarvo-criteria", kCriteria},
    {"tarvo-explanations", kExplanations},
}};

// Stops before the number, so that one prefix finds the marker of whatever version. Changing it
// would make every installed copy look like one without a version, and therefore outdated.
constexpr std::string_view kMarker = "<!-- tarvo-skill-verze:";

/// Owns one descriptor.
class Fd {
 public:
  // A negative number means that nothing is owned. The constructor is explicit, so a plain
  // descriptor cannot slip into ownership unnoticed and be closed behind its holder's back.
  explicit Fd(int fd = -1) : fd_(fd) {}
  // The result of closing is dropped, as a destructor has no way to report it.
  ~Fd() { if (fd_ >= 0) (void)kernel::platform::close_descriptor(fd_); }
  // Leaves -1 in the source, so that the descriptor is closed once, by the new owner.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Closes the old descriptor before taking over the new one. Without the self-check, an object
    // moved onto itself would close the descriptor it is meant to keep.
    if (this != &o) { if (fd_ >= 0) (void)kernel::platform::close_descriptor(fd_); fd_ = std::exchange(o.fd_, -1); }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Lends the number without giving it up: the caller must not close it, nor use it after this
  // object is gone.
  int get() const { return fd_; }

 private:
  // Either a descriptor owned by this object alone, or a negative number; copying is deleted to
  // keep it so.
  int fd_;
};

/// The skill's directory, every component below `dir` checked not to be a link.
Result<Fd> open_skill_dir(const fs::path& dir, std::string_view name, bool create) {
  // `dir` is the starting point chosen by the caller and is opened by its path. The component
  // checks begin below it.
  Fd current(TARVO_TRY(kernel::platform::open_dir(dir)));
  // Each component is opened relative to the descriptor of the one before, not by a full path, so
  // a directory renamed or replaced on the way cannot lead the later steps elsewhere. The child is
  // opened while `current` still holds its parent; the assignment then closes the parent, and at
  // the end one descriptor is left. `create` goes along to every step: a reader passes false, so
  // that a mere look leaves no directories behind, and `install` passes true.
  for (std::string part : {std::string(".claude"), std::string("skills"), std::string(name)})
    current = Fd(TARVO_TRY(kernel::platform::open_dir_at(current.get(), part, create)));
  return current;
}

// Shared by reading, writing and `skill_path`, so that the messages name the file that is really
// used.
constexpr const char* kFileName = "SKILL.md";

/// The skill file's text; nothing when it is missing, not a plain file, behind
/// a symbolic link, unreadable or not UTF-8.
std::optional<std::string> read_skill(const fs::path& dir, std::string_view name) {
  // The reason for a failure is dropped on purpose of the return type: to `file_state` every such
  // case is a missing file. `install` then tries to write, and if something stands in the way, its
  // error tells what it is.
  auto skill_dir = open_skill_dir(dir, name, false);
  if (!skill_dir) return std::nullopt;
  auto text = kernel::platform::read_plain_at(skill_dir->get(), kFileName);
  // Invalid bytes are turned down here, so text from this function can go on to the comparison and
  // the version search as it is.
  if (!text || !kernel::utf8::valid(*text)) return std::nullopt;
  return text;
}

}  // namespace

// The view points into a constant array, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Bundled> bundled() { return kBundled; }

// Builds the path as text for people and messages; it touches no file and checks no links. The
// components have to match those in `open_skill_dir`, otherwise messages would name a different
// place from the one written.
fs::path skill_path(const fs::path& dir, std::string_view name) {
  return dir / ".claude" / "skills" / fs::path(std::string(name)) / kFileName;
}

// Goes through the text line by line and returns what the first marker line carries, so a later
// marker has no effect. The result is a string that is compared for equality, with no order
// between versions: "1" and "01" are two different ones.
std::string version(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // After the last line, which may lack a line break, `end` is `npos`. The rest is then set to
    // empty, which ends the loop; adding 1 to `npos` would wrap to 0 and read the same line
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Trimmed before the comparison, so an indented marker is found too.
    line = trim(line);
    if (!line.starts_with(kMarker)) continue;
    // For `<!-- tarvo-skill-verze: 3 -->` the rest is " 3 -->"; cutting the closing characters
    // leaves " 3 ", and trimming gives "3". A line without the closing characters is accepted, and
    // everything after the colon counts as the version.
    auto rest = line.substr(kMarker.size());
    while (rest.ends_with("-->")) rest.remove_suffix(3);
    return std::string(trim(rest));
  }
  // No marker gives an empty version. It differs from that of a bundled text, so a file whose
  // marker was removed is outdated and not changed.
  return {};
}

// The order of the tests gives the states their meaning. Equal bytes are current, whatever the
// marker says. Next the versions are compared, and any difference means outdated: against a
// bundled 3, a file with 1 is outdated, and so is one with 4. What remains has the same version
// but other text, which is an edit by hand. An edited copy of another version is therefore
// outdated, not changed.
SkillFileState file_state(std::string_view builtin, const std::optional<std::string>& file) {
  // The encoding is checked here as well because the text may come from a caller that did not go
  // through `read_skill`. A file that is not UTF-8 counts as missing.
  if (!file || !kernel::utf8::valid(*file)) return SkillFileState::Missing;
  if (*file == builtin) return SkillFileState::Current;
  if (version(*file) != version(builtin)) return SkillFileState::Outdated;
  return SkillFileState::Changed;
}

// Has no error to return: a skill that cannot be read appears as missing, and the others are still
// reported. The version given is that of the built-in text, not of the installed file, so for an
// outdated entry it is the version that `install` would write.
std::vector<SkillState> state(const fs::path& dir) {
  std::vector<SkillState> out;
  for (const auto& skill : kBundled)
    out.push_back(SkillState{.name = std::string(skill.name),
                             .version = version(skill.text),
                             .state = file_state(skill.text, read_skill(dir, skill.name))});
  return out;
}

// Handles the skills one after another and stops at the first failure; those written before it
// stay. Calling it again is harmless, because finished ones are then current and are skipped.
// `overwrite_changed` matters for edited copies alone: missing and outdated ones are written in
// either case.
Result<std::vector<SkillState>> install(const fs::path& dir, bool overwrite_changed) {
  for (const auto& skill : kBundled) {
    auto current = file_state(skill.text, read_skill(dir, skill.name));
    if (current == SkillFileState::Current) continue;
    // An edited copy is kept and logged, and this does not count as a failure. The returned list
    // still shows it as changed, so the caller can ask the user and call again with
    // `overwrite_changed` set.
    if (current == SkillFileState::Changed && !overwrite_changed) {
      kernel::log::info("server::skills", "skills: {} je ručně změněný, nechávám být", skill.name);
      continue;
    }
    // Used for the messages below; the writing itself goes through the descriptor.
    auto path = skill_path(dir, skill.name);
    // Opened anew, since `read_skill` has already closed its own descriptor and did not create
    // anything. With true, missing directories are made on the way, which a project without
    // `.claude` needs.
    auto skill_dir = open_skill_dir(dir, skill.name, true);
    if (!skill_dir)
      return std::move(skill_dir).error().context(fmt::format("nelze založit {}", path.parent_path().string()));
    // Writes into the directory held open by `skill_dir`, so the file lands in the very directory
    // whose components were just checked, even if the path has come to mean something else in the
    // meantime.
    auto written = kernel::platform::write_plain_at(skill_dir->get(), kFileName, skill.text);
    if (!written) return std::move(written).error().context(fmt::format("nelze zapsat {}", path.string()));
    kernel::log::info("server::skills", "skills: zapsán {}", path.string());
  }
  // Read back from the disk instead of being put together from the steps above, so the answer
  // shows what is really installed, including the copies left alone.
  return state(dir);
}

}  // namespace server::skills
