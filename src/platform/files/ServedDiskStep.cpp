#include "platform/files/ServedDiskStep.h"

#include <cerrno>

#include "platform/files/RootDirectories.h"

namespace kestrova {

namespace {

// The innermost step of this thread, which a step of the same root begun inside it joins.
thread_local ServedDiskStep* innermostStep = nullptr;

}  // namespace

ServedDiskStep::ServedDiskStep(const std::filesystem::path& path) : root_(rootServing(path)), enclosing_(innermostStep) {
  if (root_) {
    call_.emplace(*root_);
    if (call_->refused()) throw ServedDiskStepRefused(RootDirectories::shared().shownName(*root_));
  }
  // Only the innermost step is joined (or the one it is part of): below a step of another root, the
  // calls made now renew that root's mark, not an older one's.
  ServedDiskStep* candidate = enclosing_ != nullptr && enclosing_->joined_ != nullptr ? enclosing_->joined_ : enclosing_;
  if (root_ && candidate != nullptr && candidate->mark_ && candidate->root_ == root_) {
    joined_ = candidate;
    joined_->mark_->progressed();
  } else if (root_) {
    mark_.emplace(ServedDiskCalls::shared(), *root_);
  }
  innermostStep = this;
}

ServedDiskStep::~ServedDiskStep() {
  innermostStep = enclosing_;
  if (joined_ != nullptr) joined_->mark_->progressed();
}

void ServedDiskStep::renew() noexcept {
  const int error = errno;
  if (ServedDiskStep* step = innermostStep) {
    ServedDiskStep* holder = step->joined_ != nullptr ? step->joined_ : step;
    if (holder->mark_) holder->mark_->progressed();
  }
  // A mark made inside the step (a listing's, a hash's) is the one its calls are part of now.
  ServedDiskCalls::progressed();
  errno = error;
}

std::optional<std::string> ServedDiskStep::rootServing(const std::filesystem::path& path) {
  const auto located = RootDirectories::shared().locate(path);
  if (!located) return std::nullopt;
  return located->root->path().string();
}

}  // namespace kestrova
