#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/files/ServedDiskCalls.h"
#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

// A step refused before it touched the disk: the served root it would work in is not answering (a
// call there has stood still past the patience), or the phone's request it belongs to was answered
// without it. code() is ETIMEDOUT; whoever ran the request answers the root as unavailable
// (ServedRequestAdmission::Request::refused), whatever the route made of this.
class ServedDiskStepRefused : public std::system_error {
 public:
  explicit ServedDiskStepRefused(const std::string& root)
      : std::system_error(std::make_error_code(std::errc::timed_out), "served folder not answering: " + root) {}
};

// One step on the served disk below `path` (a stat, an open, a rename, or a short run of them),
// counted as a call on the root that serves it for as long as the step lives (ServedDiskCalls): a
// disk that stops answering in the middle of one request then shows as not answering to every
// other request of that root, which can be told so at once instead of waiting too. A path no held
// root serves counts for nothing. Not for streaming steps (a copy, a hash of a whole file): those
// are slow on a healthy disk too, and their progress is the sign that the disk answers.
//
// Each call on the disk is a step of its own: a step of several calls stands still only while one
// of them does, never for their sum, so a disk slow at every call yet answering each within the
// patience is never told as not answering. So a step is renewed whenever one of its calls answers
// (answered(), or ServedDiskCalls::progressed() from code that makes calls without seeing the
// step), and a step begun inside another of the same root on the same thread is part of it: it
// renews the enclosing step as it begins and as it ends, and its calls renew that one step.
//
// On a thread that answers a phone's request (ServedRequestAdmission) a step first takes a place
// among the root's request calls, which may wait while they move, and throws ServedDiskStepRefused
// when the root is not answering or the request was given up.
class ServedDiskStep {
 public:
  explicit ServedDiskStep(const std::filesystem::path& path);
  ~ServedDiskStep();
  ServedDiskStep(const ServedDiskStep&) = delete;
  ServedDiskStep& operator=(const ServedDiskStep&) = delete;

  // The root a call on `path` counts under (its path, as ServedDiskCalls names it): the root
  // RootDirectories locates `path` in; nothing for a path below no root.
  static std::optional<std::string> rootServing(const std::filesystem::path& path);

  // What one call on the disk answered, passed on as it is, once this thread's innermost step (and
  // its innermost mark, ServedDiskCalls::progressed) is renewed:
  // `if (ServedDiskStep::answered(::fsync(fd)) != 0) ...`. errno is left as the call set it.
  // Outside any step it only passes the result on.
  template <class Result>
  static Result answered(Result result) noexcept {
    renew();
    return result;
  }
  // The renewal answered() makes, for a call whose result is not passed on; errno kept.
  static void renew() noexcept;

 private:
  std::optional<std::string> root_;
  std::optional<ServedRequestAdmission::Call> call_;  // before the mark: it ends after it
  std::optional<ServedDiskCalls::Mark> mark_;  // none when below no root or part of an enclosing step
  ServedDiskStep* const enclosing_;            // this thread's innermost step before this one
  ServedDiskStep* joined_ = nullptr;           // the enclosing step of the same root this one is part of
};

}  // namespace kestrova
