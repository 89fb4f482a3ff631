/*
 * Ties a request to its thread through a thread-local pointer, so steps find it without being
 * handed it. Each scope restores the outer one, so scopes must end in reverse order. A call is
 * admitted to its root, then waits for a place; a refusal at either point marks the shared
 * request.
 */
#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {

namespace {

// The request this thread answers now, if any.
thread_local ServedRequestAdmission* answeredRequest = nullptr;

}  // namespace

std::vector<std::string> ServedRequestAdmission::Request::roots() const {
  std::lock_guard guard(lock_);
  return {roots_.begin(), roots_.end()};
}

ServedRequestAdmission::ServedRequestAdmission(std::shared_ptr<Request> request, ServedDiskCalls& calls)
    : calls_(calls), request_(std::move(request)), outer_(answeredRequest) {
  answeredRequest = this;
}

ServedRequestAdmission::~ServedRequestAdmission() { answeredRequest = outer_; }

ServedRequestAdmission* ServedRequestAdmission::current() { return answeredRequest; }

bool ServedRequestAdmission::refuse() {
  request_->refused_.store(true);
  return false;
}

bool ServedRequestAdmission::admit(const std::string& root) {
  ServedRequestAdmission* const scope = current();
  if (scope == nullptr) return true;
  Request& request = *scope->request_;
  if (request.givenUp_.load()) return scope->refuse();
  {
    std::lock_guard guard(request.lock_);
    if (request.roots_.contains(root)) return true;
  }
  if (!scope->calls_.answering(root)) return scope->refuse();
  std::lock_guard guard(request.lock_);
  request.roots_.insert(root);
  return true;
}

bool ServedRequestAdmission::givenUp() {
  const ServedRequestAdmission* const scope = current();
  return scope != nullptr && scope->request_->givenUp_.load();
}

ServedRequestAdmission::Call::Call(const std::string& root) {
  ServedRequestAdmission* const scope = current();
  if (scope == nullptr) return;
  if (!admit(root)) {
    refused_ = true;
    return;
  }
  // A nested call takes no second place: with four per root, four requests each holding one and
  // asking for another would wait on each other.
  if (scope->callPlacesHeld_.contains(root)) return;
  auto place = scope->calls_.beginRequestCall(root, &scope->request_->givenUp_);
  if (!place) {
    refused_ = !scope->refuse();
    return;
  }
  place_.emplace(std::move(*place));
  scope_ = scope;
  root_ = root;
  scope->callPlacesHeld_.insert(root);
}

// The root leaves the scope's set before place_ is destroyed and gives the place back; the scope
// must outlive the call.
ServedRequestAdmission::Call::~Call() {
  if (scope_ != nullptr) scope_->callPlacesHeld_.erase(root_);
}

}  // namespace kestrova
