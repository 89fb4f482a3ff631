#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "phone/doubles/V3BehaviorFailure.h"

namespace kestrova {

// A named rule of a seam, stated as a body that returns when an implementation keeps the rule and
// throws when it does not. Copies share one body.
class V3BehaviorCheck {
 public:
  using Body = std::function<void()>;

  V3BehaviorCheck(std::string name, Body body);

  const std::string& name() const { return name_; }

  // Calls the body once. Nothing when it returns; otherwise a failure named after this check whose
  // message is a thrown V3BehaviorFailure's message, or "unexpected error " and the description of
  // any other error. Never throws.
  std::optional<V3BehaviorFailure> run() const noexcept;

  // The readable form of a caught error: V3Error with its code, detail and item, the failure's own
  // description, what() of other standard exceptions, and a fixed text for anything else.
  static std::string describe(const std::exception_ptr& error);

 private:
  std::string name_;
  std::shared_ptr<const Body> body_;
};

}  // namespace kestrova
