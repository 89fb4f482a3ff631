/*
 * Builds the watch-limit message from process-wide counts, raised where needed to cover the given
 * stream's own shortfall.
 */
#include "agent/monitors/FileEventWatchLimit.h"

#include <algorithm>

namespace kestrova {

std::optional<std::string> fileEventWatchLimitMessage(const std::optional<FileEventStream::WatchShortfall>& shortfall,
                                                      std::string_view fallback) {
  if (!shortfall) return std::nullopt;
  FileEventStream::WatchTally tally = FileEventStream::processWatchTally();
  // A stream being stopped has left the tally; it still counts for the message it gives.
  tally.streams = std::max<std::size_t>(tally.streams, 1);
  // The larger value is taken, not the sum, because the tally may already include this stream. An
  // empty tally with a shortfall of 500 needed and 300 watched reads "500 folder watches needed by
  // 1 file-event stream, 300 held".
  tally.neededFolders = std::max(tally.neededFolders, shortfall->neededFolders);
  tally.watchedFolders = std::max(tally.watchedFolders, shortfall->watchedFolders);
  return "inotify watch limit reached: " + std::to_string(tally.neededFolders) + " folder watches needed by " +
         std::to_string(tally.streams) + (tally.streams == 1 ? " file-event stream, " : " file-event streams, ") +
         std::to_string(tally.watchedFolders) + " held; " + std::string(fallback) +
         " until fs.inotify.max_user_watches is raised";
}

}  // namespace kestrova
