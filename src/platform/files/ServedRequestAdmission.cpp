#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

namespace {

// The request this thread answers now, if any.
thread_local ServedRequestAdmission* answeredRequest = nullptr;

}  // namespace

ServedRequestAdmission::ServedRequestAdmission(ServedDiskCalls& calls)
    : calls_(calls), holds_(std::make_shared<Holds>()), outer_(answeredRequest) {
  answeredRequest = this;
}

ServedRequestAdmission::~ServedRequestAdmission() { answeredRequest = outer_; }

bool ServedRequestAdmission::admit(const std::string& root) {
  ServedRequestAdmission* const request = answeredRequest;
  if (request == nullptr) return true;
  auto& held = request->holds_->byRoot;
  if (held.contains(root)) return true;
  auto hold = request->calls_.admitRequest(root);
  if (!hold) return false;
  held.emplace(root, std::move(*hold));
  return true;
}

}  // namespace kestrova
