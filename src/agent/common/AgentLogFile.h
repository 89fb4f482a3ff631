#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace kestrova {

// The agent's log on disk, beside its standard error: "<folder>/agent.log", one line per call.
// The folder is made 0700 and the file 0600 (a log names the user's folders). Before a line would
// take the file past `maxBytes`, the file becomes "agent.log.1", replacing the one before, and a
// new file starts: the two together never hold much more than twice `maxBytes`. Safe to call from
// any thread; a line is one write() call. Nothing here ever fails the caller: a log that cannot
// be written is dropped, and tried again at the next line.
//
// Whoever starts the agent in the background (the login service, the tray, the autostart entry)
// sends its standard error to this same file, so that what the agent says before it has a log, or
// as it dies, is kept too. The file then carries standard error: carriesStandardError() tells the
// logger to write each line here only, and a new file after the size limit takes standard error
// over, so that later output still lands in the current file.
class AgentLogFile {
 public:
  static constexpr const char* fileName = "agent.log";
  static constexpr const char* previousFileName = "agent.log.1";
  static constexpr std::uint64_t defaultMaxBytes = 1024 * 1024;

  explicit AgentLogFile(std::filesystem::path folder, std::uint64_t maxBytes = defaultMaxBytes);
  ~AgentLogFile();

  AgentLogFile(const AgentLogFile&) = delete;
  AgentLogFile& operator=(const AgentLogFile&) = delete;

  // Appends `line` and a line end.
  void append(std::string_view line);

  std::filesystem::path file() const { return folder_ / fileName; }

  // Appends this process's standard output and error to `file` from now on, as the login service
  // does for the agent it starts: for starters that have no redirection of their own (an autostart
  // entry runs a plain command, and no shell). The folder and its missing parents are made 0700
  // and the file 0600, as the log's own; a file with wider rights is narrowed. Throws
  // std::system_error naming the folder or the file when either cannot be made or opened.
  static void takeStandardStreams(const std::filesystem::path& file);

  // The process's standard error is this file (the same file when it was last opened): a line
  // written here needs no copy there.
  bool carriesStandardError();

 private:
  bool openLocked();
  void closeLocked();

  const std::filesystem::path folder_;
  const std::uint64_t maxBytes_;
  std::mutex mutex_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
  bool carriesStandardError_ = false;  // learnt at the first open, kept across new files
};

}  // namespace kestrova
