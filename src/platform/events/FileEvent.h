#pragma once

#include <cstdint>
#include <string>

namespace kestrova {

// One change under a watched folder tree. `flags` combines the bits below. The low byte holds the
// stream-level conditions that mean "some changes were not seen": a consumer that keeps its own
// copy of the tree must rescan when one of them is set. Bits from 0x100 up describe the item.
struct FileEvent {
  std::string path;  // absolute; for stream-level conditions the folder they concern
  std::uint32_t flags = 0;

  friend bool operator==(const FileEvent&, const FileEvent&) = default;
};

namespace fileEventFlags {

// Stream-level conditions.
inline constexpr std::uint32_t mustScanSubfolders = 0x01;  // changes below `path` went unwatched
inline constexpr std::uint32_t userDropped = 0x02;         // the stream's reader fell behind
inline constexpr std::uint32_t kernelDropped = 0x04;       // the kernel queue overflowed
inline constexpr std::uint32_t identifiersWrapped = 0x08;
inline constexpr std::uint32_t historyDone = 0x10;  // informational; never means a loss
inline constexpr std::uint32_t rootChanged = 0x20;  // a watched root was removed or moved
inline constexpr std::uint32_t mounted = 0x40;
inline constexpr std::uint32_t unmounted = 0x80;

// Item-level facts.
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemAttributesChanged = 0x400;
inline constexpr std::uint32_t itemRenamed = 0x800;  // moved away from or into `path`
inline constexpr std::uint32_t itemModified = 0x1000;
inline constexpr std::uint32_t itemIsFolder = 0x2000;

// Every stream-level bit except historyDone.
inline constexpr std::uint32_t lossMask = 0xEF;

}  // namespace fileEventFlags
}  // namespace kestrova
