/*
 * Turns what was typed in a search field into one page of hits with their ancestors' records
 * attached. The query is first stripped of blanks at both ends, and only a query with something
 * left reaches the client. The answer lists ancestor records once for the whole page, so they are
 * indexed by ID and copied into each hit that names them. A chosen result can then be packed into
 * a reveal request, which is built here but not sent.
 */
#include "phone/v3client/V3LiveSearch.h"

#include <unordered_map>

#include "platform/encoding/Uuid.h"

namespace kestrova {
namespace {

// White space and line breaks as a phone's text field may hold them: ASCII, then the Unicode
// spaces and separators in UTF-8.
constexpr std::string_view multiByteBlanks[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed.
bool isASCIIBlank(char character) { return character == ' ' || (character >= '\t' && character <= '\r'); }

// The length of the blank that `text` starts (atEnd: ends) with; 0 when there is none.
std::size_t blankLength(std::string_view text, bool atEnd) {
  if (text.empty()) return 0;
  if (isASCIIBlank(atEnd ? text.back() : text.front())) return 1;
  for (const std::string_view blank : multiByteBlanks) {
    if (atEnd ? text.ends_with(blank) : text.starts_with(blank)) return blank.size();
  }
  return 0;
}

// Removes one whole blank per step, so a multi-byte space is never cut in half. The result is a
// view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (const std::size_t length = blankLength(text, false)) text.remove_prefix(length);
  while (const std::size_t length = blankLength(text, true)) text.remove_suffix(length);
  return text;
}

}  // namespace

std::vector<std::string> V3LiveSearchResult::folderPath() const {
  std::vector<std::string> path;
  // Ancestors are stored nearest first, so walking backwards turns Invoices, Work into the path
  // Work, Invoices.
  for (auto ancestor = ancestors.rbegin(); ancestor != ancestors.rend(); ++ancestor) path.push_back(ancestor->name);
  return path;
}

V3LiveSearch::Page V3LiveSearch::search(std::string_view query, const std::optional<RootID>& rootID,
                                        std::int64_t limit, const std::optional<V3Cursor>& cursor,
                                        std::stop_token stop) const {
  const std::string_view words = trimmed(query);
  if (words.empty()) return {};
  V3SearchResponse answer = client_.search(std::string(words), rootID, limit, cursor, std::move(stop));
  // Points into answer.ancestors, which must stay unmoved until the loop below ends; only the hits
  // and the cursor are moved out of the answer.
  std::unordered_map<ItemID, const V3ItemRecord*> ancestorByID;
  for (const V3ItemRecord& ancestor : answer.ancestors) ancestorByID.insert_or_assign(ancestor.itemID, &ancestor);
  Page page;
  for (V3SearchHit& hit : answer.hits) {
    V3LiveSearchResult result{.hit = std::move(hit), .ancestors = {}};
    // Reads the IDs from result.hit because hit has already been moved from.
    for (const ItemID& ancestorID : result.hit.ancestorIDs) {
      const auto found = ancestorByID.find(ancestorID);
      // Copied, not moved, since several hits may share an ancestor.
      if (found != ancestorByID.end()) result.ancestors.push_back(*found->second);
    }
    page.results.push_back(std::move(result));
  }
  page.nextCursor = std::move(answer.nextCursor);
  return page;
}

ProviderRequest V3LiveSearch::revealRequest(const V3LiveSearchResult& result, Date now) {
  return ProviderRequest{.id = Uuid::random(),
                         .kind = ProviderRequestKind::reveal,
                         .createdAt = now,
                         .reveal = result.hit,
                         .revealAncestors = result.ancestors};
}

}  // namespace kestrova
