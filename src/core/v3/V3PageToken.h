#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "core/records/Identifier.h"
#include "core/v3/V3Cursor.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// The client's position in a folder enumeration handed out page by page: the start, a position in
// the local store's (sort key, item identifier) order, or a position in the agent's listing (a
// cursor) valid only for one listing generation of the folder. Travels as page data (layout in
// the .cpp); reading page data never fails, and bytes that are no valid token read as first().
class V3PageToken {
 public:
  struct Local {
    Bytes sortKey;
    ItemID itemID;
    friend bool operator==(const Local&, const Local&) = default;
  };
  struct Remote {
    V3Cursor cursor;
    std::int64_t listingGeneration = 0;
    friend bool operator==(const Remote&, const Remote&) = default;
  };
  struct First {
    friend bool operator==(const First&, const First&) = default;
  };

  // First in every non-empty page data: "KVP1".
  static constexpr std::array<std::uint8_t, 4> magic{'K', 'V', 'P', '1'};

  static V3PageToken first() { return V3PageToken(); }
  // Precondition: sortKey is shorter than 65536 bytes (sort keys are far shorter in practice).
  static V3PageToken local(Bytes sortKey, ItemID itemID);
  static V3PageToken remote(V3Cursor cursor, std::int64_t listingGeneration);

  // Reads page data; anything truncated, of another magic or kind, with an empty or ill-formed
  // UTF-8 identifier, or with a cursor text outside the cursor alphabet gives first().
  explicit V3PageToken(ByteView pageData);

  Bytes pageData() const;

  bool isFirst() const { return std::holds_alternative<First>(value_); }
  // The payload of that case, or nullptr for another case.
  const Local* asLocal() const { return std::get_if<Local>(&value_); }
  const Remote* asRemote() const { return std::get_if<Remote>(&value_); }

  friend bool operator==(const V3PageToken&, const V3PageToken&) = default;

 private:
  V3PageToken() = default;

  std::variant<First, Local, Remote> value_;
};

}  // namespace kestrova
