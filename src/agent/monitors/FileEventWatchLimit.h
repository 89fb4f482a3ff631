#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/events/FileEventStream.h"

namespace kestrova {

// What the log and status.json say while the system's watch limit leaves folders of a stream
// unwatched (`shortfall` is that stream's own): "inotify watch limit reached: <needed> folder watches
// needed by <n> file-event streams, <held> held; <fallback> until fs.inotify.max_user_watches is
// raised". The counts are those of every stream of the process (FileEventStream::processWatchTally),
// since the snapshot's stream and the index's draw on the same limit and raising it by what one of
// them lacks is not enough. Nothing without a shortfall.
std::optional<std::string> fileEventWatchLimitMessage(const std::optional<FileEventStream::WatchShortfall>& shortfall,
                                                      std::string_view fallback);

}  // namespace kestrova
