#include "phone/lan/DirectLanAppGroupDefaultsCache.h"

#include <sys/stat.h>

namespace kestrova {
namespace {

// A suite as it was read: reads answer from the values, writes go to the suite and the values.
class DefaultsSnapshot final : public UserDefaults {
 public:
  DefaultsSnapshot(std::shared_ptr<UserDefaults> suite, DefaultsDictionary values)
      : UserDefaults(*suite), suite_(std::move(suite)), values_(std::move(values)) {}

  std::optional<DefaultsValue> object(std::string_view key) const override {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string_view key, std::optional<DefaultsValue> value) override {
    suite_->set(key, value);
    if (value) {
      values_[std::string(key)] = std::move(*value);
    } else {
      values_.erase(std::string(key));
    }
  }
  DefaultsDictionary dictionaryRepresentation() const override { return values_; }

 private:
  std::shared_ptr<UserDefaults> suite_;
  DefaultsDictionary values_;
};

}  // namespace

std::shared_ptr<UserDefaults> DirectLanAppGroupDefaultsCache::snapshot() const {
  // Stamp before reading: a write that lands in between leaves a stamp that no longer matches,
  // so the next snapshot reads again.
  FileStamp stamp;
  struct stat status {};
  if (::stat(suite_->file().c_str(), &status) == 0) {
    stamp = {true,
             static_cast<unsigned long long>(status.st_dev),
             static_cast<unsigned long long>(status.st_ino),
             static_cast<long long>(status.st_size),
             static_cast<long long>(status.st_mtim.tv_sec),
             static_cast<long long>(status.st_mtim.tv_nsec)};
  }
  std::shared_ptr<const DefaultsDictionary> values;
  {
    std::lock_guard guard(lock_);
    if (stamp_ && *stamp_ == stamp && values_) values = values_;
  }
  if (!values) {
    values = std::make_shared<const DefaultsDictionary>(suite_->dictionaryRepresentation());
    std::lock_guard guard(lock_);
    stamp_ = stamp;
    values_ = values;
  }
  return std::make_shared<DefaultsSnapshot>(suite_, *values);
}

}  // namespace kestrova
