// Cursor make+open per second for typical and cut sort keys, and the cost and size of encoding a
// full list answer (1000 entries with digests and a continuation) against the 524 288-byte answer
// budget. Report: items_per_second = cursors/s; answerBytes and budgetBytes for the encode.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/v3/V3CursorCodec.h"
#include "core/v3/V3Limits.h"
#include "core/v3/V3ListResponse.h"
#include "core/v3/V3Protocol.h"
#include "core/v3/V3Response.h"
#include "core/v3/V3SortKey.h"

namespace {

using namespace kestrova;

// Times make and open as one pair, so one item in the report is one cursor made and read back.
// nameLength counts the bytes before .pdf: 24 and 200 give names of 28 and 204 bytes.
void cursorMakeOpen(benchmark::State& state, std::size_t nameLength) {
  const V3CursorCodec codec(V3CursorCodec::randomCursorKey());
  const std::string scope = V3CursorCodec::listScope(ItemID("item-3f2a9c0d1e4b5a6978877665544332211"));
  const std::string epoch = "0f3a9c5b7d1e2f40";
  // The keys are built before the loop so that their cost stays out of the figure.
  std::vector<Bytes> sortKeys;
  for (int i = 0; i < 64; ++i) {
    std::string name = "Quarterly report " + std::to_string(i);
    // The text before padding is at most 19 bytes, so both lengths in use keep the whole number
    // and the 64 names stay distinct. A length of 18 would turn 1 and 10 into the same name.
    name.resize(nameLength, 'x');
    sortKeys.push_back(V3SortKey::make(name + ".pdf", V3ItemKind::file));
  }
  std::int64_t rowID = 1;
  for (auto _ : state) {
    // The remainder walks round the keys: rowID 1 takes key 1, 63 takes key 63 and 64 takes key 0.
    const Bytes& sortKey = sortKeys[static_cast<std::size_t>(rowID) % sortKeys.size()];
    const V3Cursor cursor = codec.make(scope, epoch, sortKey, rowID);
    auto position = codec.open(cursor, scope, epoch);
    benchmark::DoNotOptimize(position);
    ++rowID;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_V3CursorMakeOpenTypicalKey(benchmark::State& state) { cursorMakeOpen(state, 24); }
void BM_V3CursorMakeOpenCutKey(benchmark::State& state) { cursorMakeOpen(state, 200); }

// A page as a busy folder gives it: 1000 children, one in ten a folder, names of 20 to 60 bytes,
// every file with a content digest, and a continuation cursor.
V3Response<V3ListResponse> fullListAnswer() {
  const V3CursorCodec codec(V3CursorCodec::randomCursorKey());
  const V3FolderVersion version("0f3a9c5b7d1e2f40", 123456);
  V3ItemRecord folder{.itemID = ItemID("item-" + std::string(64, 'a')), .parentID = ItemID("item-" + std::string(64, 'b')),
                      .rootID = RootID("root-documents"), .name = "Projects", .kind = V3ItemKind::folder,
                      .modifiedAt = 1718300000, .generation = 3, .seq = 123456, .childCount = 1000,
                      .folderVersion = version};
  // The folder is copied, not moved, because the children and the cursor below still read its ids.
  V3ListResponse page{.folder = folder, .pageAnchor = V3Anchor("0f3a9c5b7d1e2f40", 123456), .items = {}};
  for (int i = 0; i < 1000; ++i) {
    const bool isFolder = i % 10 == 0;
    std::string name = (isFolder ? "Archive " : "Meeting notes ") + std::to_string(i);
    // Widths run from 20 to 60 bytes, and a file then gains .docx, so its full name can reach 65.
    // The text with its number is at most 17 bytes, so no digit is cut.
    name.resize(20 + static_cast<std::size_t>(i % 41), '_');
    // Adding 1000000 keeps the number at seven digits, so each child id is item-, 57 fill letters
    // and the number, 69 characters in all.
    std::string id = std::to_string(1000000 + i);
    V3ItemRecord child{.itemID = ItemID("item-" + std::string(64 - id.size(), 'c') + id), .parentID = folder.itemID,
                       .rootID = folder.rootID, .name = isFolder ? name : name + ".docx",
                       .kind = isFolder ? V3ItemKind::folder : V3ItemKind::file,
                       .size = isFolder ? 0 : 48213 + i, .modifiedAt = 1718300000 + i, .generation = 1 + i % 5,
                       .seq = 100000 + i};
    if (isFolder) {
      child.childCount = i;
      child.folderVersion = version;
    } else {
      // One hex digit repeated 64 times, chosen by i: child 17 gets 64 ones.
      child.contentHash = std::string(64, "0123456789abcdef"[i % 16]);
    }
    page.items.push_back(std::move(child));
  }
  // The cursor stands at the last child, number 999, a file. It has to be made before the page is
  // moved into the response.
  page.nextCursor = codec.make(V3CursorCodec::listScope(folder.itemID), "0f3a9c5b7d1e2f40",
                               V3SortKey::make(page.items.back().name, page.items.back().kind), 999);
  return V3Response<V3ListResponse>(std::move(page));
}

void BM_V3ListAnswerEncode1000(benchmark::State& state) {
  const auto answer = fullListAnswer();
  const auto budget = V3Limits{}.responsePlaintextMaxBytes;
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytes encoded = V3Protocol::encode(answer);
    size = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  // One check after the loop is enough, since each pass encodes the same answer. A size equal to
  // the budget still passes.
  if (static_cast<std::int64_t>(size) > budget) state.SkipWithError("the answer exceeds the plaintext budget");
  state.counters["answerBytes"] = static_cast<double>(size);
  state.counters["budgetBytes"] = static_cast<double>(budget);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}

BENCHMARK(BM_V3CursorMakeOpenTypicalKey);
BENCHMARK(BM_V3CursorMakeOpenCutKey);
BENCHMARK(BM_V3ListAnswerEncode1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
