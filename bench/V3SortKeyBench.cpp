// Sort keys per second over a corpus of 100 000 file names: mostly ASCII, with a share of accented
// names spelled precomposed, decomposed and in capitals. Report: items_per_second = names/s.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core/v3/V3SortKey.h"

namespace {

using kestrova::V3ItemKind;
using kestrova::V3SortKey;

constexpr std::size_t kCorpusSize = 100000;

// In mixed, about three names in ten are accented; the other two settings fix the choice for the
// whole corpus.
enum class Mix { mixed, asciiOnly, accentedOnly };

// The generator's seed is a constant, so each run times the same names. Only Mix::mixed spends a
// draw on the accent choice, because the || and && below stop early for the other two.
std::vector<std::string> makeCorpus(Mix mix) {
  static const char* const asciiWords[] = {"Report", "invoice", "IMG", "notes", "Budget", "draft", "final",
                                           "README", "photo",  "Scan",  "backup", "v2",    "Meeting", "todo"};
  // A hex escape takes every hex digit that follows it, so the literals with an "e" after \x9F are
  // split in two; joined, the "e" would become part of the escape.
  static const char* const accentedWords[] = {
      "caf\xC3\xA9",            // café, precomposed
      "cafe\xCC\x81",           // café, decomposed
      "R\xC3\x89SUM\xC3\x89",   // RÉSUMÉ
      "Stra\xC3\x9F" "e",       // Straße
      "na\xC3\xAFve",           // naïve
      "\xC3\x85ngstr\xC3\xB6m", // Ångström
      "Gr\xC3\xBC\xC3\x9F" "e", // Grüße
      "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1",  // Σοφία
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",  // Привет
  };
  static const char* const extensions[] = {".txt", ".PDF", ".jpg", ".docx", "", ".tar.gz"};
  std::mt19937 random(20240501);
  std::vector<std::string> corpus;
  corpus.reserve(kCorpusSize);
  for (std::size_t i = 0; i < kCorpusSize; ++i) {
    const bool accented = mix == Mix::accentedOnly || (mix == Mix::mixed && random() % 10 < 3);
    std::string name;
    const int words = 1 + static_cast<int>(random() % 3);
    for (int w = 0; w < words; ++w) {
      if (w > 0) name += (random() % 2) ? " " : "_";
      // Only the first word can be accented. Even accentedOnly names therefore carry ASCII text,
      // as in "naïve_draft-42.PDF".
      if (accented && w == 0) {
        name += accentedWords[random() % std::size(accentedWords)];
      } else {
        name += asciiWords[random() % std::size(asciiWords)];
      }
    }
    name += "-" + std::to_string(random() % 1000);
    name += extensions[random() % std::size(extensions)];
    corpus.push_back(std::move(name));
  }
  return corpus;
}

void sortKeys(benchmark::State& state, Mix mix) {
  // Built ahead of the loop, so making the names is not timed.
  const std::vector<std::string> corpus = makeCorpus(mix);
  for (auto _ : state) {
    for (std::size_t i = 0; i < corpus.size(); ++i) {
      // Indices 0, 4, 8 and so on are keyed as folders: 25 000 of the 100 000 names.
      auto key = V3SortKey::make(corpus[i], i % 4 == 0 ? V3ItemKind::folder : V3ItemKind::file);
      // Without this the compiler could drop a key nobody reads.
      benchmark::DoNotOptimize(key);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(corpus.size()));
}

void BM_V3SortKeyMixed(benchmark::State& state) { sortKeys(state, Mix::mixed); }
void BM_V3SortKeyAscii(benchmark::State& state) { sortKeys(state, Mix::asciiOnly); }
void BM_V3SortKeyAccented(benchmark::State& state) { sortKeys(state, Mix::accentedOnly); }

BENCHMARK(BM_V3SortKeyMixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V3SortKeyAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_V3SortKeyAccented)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
