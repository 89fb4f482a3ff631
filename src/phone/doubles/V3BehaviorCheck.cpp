/*
 * Runs a named check body and turns whatever it throws into a failure value carrying the check's
 * name.
 */
#include "phone/doubles/V3BehaviorCheck.h"

#include "core/v3/V3Error.h"

namespace kestrova {

// Copies of a check share one immutable body through the shared pointer.
V3BehaviorCheck::V3BehaviorCheck(std::string name, Body body)
    : name_(std::move(name)), body_(std::make_shared<const Body>(std::move(body))) {}

std::optional<V3BehaviorFailure> V3BehaviorCheck::run() const noexcept {
  try {
    (*body_)();
    return std::nullopt;
  } catch (const V3BehaviorFailure& failure) {
    // The thrown failure is rebuilt because the code that throws it does not know which check is
    // running.
    return V3BehaviorFailure(failure.message, name_);
  } catch (...) {
    return V3BehaviorFailure("unexpected error " + describe(std::current_exception()), name_);
  }
}

std::string V3BehaviorCheck::describe(const std::exception_ptr& error) {
  try {
    // Rethrowing is how the stored exception's type is recovered, so the handlers below can pick
    // the matching text.
    std::rethrow_exception(error);
  } catch (const V3Error& v3) {
    std::string text = "V3Error(" + std::string(rawValue(v3.code));
    if (v3.detail) text += ", detail: " + *v3.detail;
    if (v3.itemID) text += ", item: " + v3.itemID->rawValue();
    return text + ")";
  } catch (const V3BehaviorFailure& failure) {
    return failure.description();
  } catch (const std::exception& other) {
    return other.what();
  } catch (...) {
    return "an error that is not a standard exception";
  }
}

}  // namespace kestrova
