#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/defaults/UserDefaults.h"

namespace kestrova {

// One app-group suite seen through a key prefix: every key a caller names is stored as prefix +
// key, and the listing shows only the prefixed keys, with the prefix cut off. It keeps nothing but
// the prefix; every call goes straight to the suite.
class OriginScopedUserDefaults final : public UserDefaults {
 public:
  // Nothing when the suite cannot be opened.
  static std::shared_ptr<OriginScopedUserDefaults> make(std::string_view suiteName, std::string prefix,
                                                        const UserDefaultsFolders& folders = UserDefaultsFolders::fromEnvironment());

  const std::string& prefix() const { return prefix_; }

  std::optional<DefaultsValue> object(std::string_view key) const override;
  void set(std::string_view key, std::optional<DefaultsValue> value) override;
  DefaultsDictionary dictionaryRepresentation() const override;

 private:
  OriginScopedUserDefaults(const UserDefaults& suite, std::string prefix)
      : UserDefaults(suite), prefix_(std::move(prefix)) {}

  std::string prefix_;
};

}  // namespace kestrova
