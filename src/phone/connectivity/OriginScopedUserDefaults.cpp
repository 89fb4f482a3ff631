/*
 * Maps caller keys to prefixed suite keys on the way in and strips the prefix again when listing,
 * leaving storage to the base class.
 */
#include "phone/connectivity/OriginScopedUserDefaults.h"

namespace kestrova {

std::shared_ptr<OriginScopedUserDefaults> OriginScopedUserDefaults::make(std::string_view suiteName, std::string prefix,
                                                                         const UserDefaultsFolders& folders) {
  const auto suite = UserDefaults::suite(suiteName, folders);
  if (!suite) return nullptr;
  return std::shared_ptr<OriginScopedUserDefaults>(new OriginScopedUserDefaults(*suite, std::move(prefix)));
}

// The call names the base class explicitly; an unqualified one would come back to this override
// and add the prefix without end.
std::optional<DefaultsValue> OriginScopedUserDefaults::object(std::string_view key) const {
  return UserDefaults::object(prefix_ + std::string(key));
}

void OriginScopedUserDefaults::set(std::string_view key, std::optional<DefaultsValue> value) {
  UserDefaults::set(prefix_ + std::string(key), std::move(value));
}

DefaultsDictionary OriginScopedUserDefaults::dictionaryRepresentation() const {
  DefaultsDictionary scoped;
  // With prefix "origin.x.", "origin.x.theme" is listed as "theme", and keys outside the prefix
  // are dropped.
  for (auto& [key, value] : UserDefaults::dictionaryRepresentation()) {
    if (key.starts_with(prefix_)) scoped.emplace(key.substr(prefix_.size()), std::move(value));
  }
  return scoped;
}

}  // namespace kestrova
