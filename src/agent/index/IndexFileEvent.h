#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrova {

// Flags of an index file event. The low byte repeats the stream-level conditions of the platform
// layer (FileEvent.h) with the same values; the item kind travels in two bits of its own, so the
// event application can tell files from folders without touching the disk, and a rename keeps the
// platform's bit, so a folder moved in under a name the index does not know yet is listed.
namespace indexEventFlags {

inline constexpr std::uint32_t mustScanSubDirs = 0x01;  // also relist every listed folder below
inline constexpr std::uint32_t userDropped = 0x02;
inline constexpr std::uint32_t kernelDropped = 0x04;
inline constexpr std::uint32_t eventIdsWrapped = 0x08;
inline constexpr std::uint32_t historyDone = 0x10;
inline constexpr std::uint32_t rootChanged = 0x20;
inline constexpr std::uint32_t mount = 0x40;
inline constexpr std::uint32_t unmount = 0x80;
inline constexpr std::uint32_t itemRenamed = 0x800;  // moved away from or into the event's path
inline constexpr std::uint32_t itemIsFile = 0x10000;
inline constexpr std::uint32_t itemIsDir = 0x20000;

// The conditions after which the index can no longer vouch for its rows: a verification is due.
inline constexpr std::uint32_t verificationMask = 0xEE;

}  // namespace indexEventFlags

// One change as the index's event stream reports it. `id` numbers the events of a process in
// delivery order.
struct IndexFileEvent {
  std::string path;  // absolute; may be empty when the platform gave none
  std::uint32_t flags = 0;
  std::uint64_t id = 0;

  bool isDirectory() const { return (flags & indexEventFlags::itemIsDir) != 0; }

  friend bool operator==(const IndexFileEvent&, const IndexFileEvent&) = default;
};

// One delivery of the stream, in delivery order.
struct IndexEventBatch {
  std::vector<IndexFileEvent> events;
  std::optional<std::uint64_t> lastEventID;  // the greatest id of `events`; absent when empty

  // A batch over `events` with lastEventID filled in.
  static IndexEventBatch of(std::vector<IndexFileEvent> events);

  friend bool operator==(const IndexEventBatch&, const IndexEventBatch&) = default;
};

// Where a new stream starts, as the index decides it.
struct IndexEventStreamStart {
  std::optional<std::uint64_t> sinceEventID;  // absent: events from now on
  bool verificationNeeded = false;            // events may have been missed: a verification crawl is due

  friend bool operator==(const IndexEventStreamStart&, const IndexEventStreamStart&) = default;
};

}  // namespace kestrova
