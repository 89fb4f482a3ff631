/*
 * Turns logind's idle lock into an open descriptor: acquire() connects on demand and stores the
 * lock, release() closes it, and a standard exception from either step comes back as text.
 */
#include "agent/monitors/AgentIdleInhibitor.h"

#include "platform/files/FileDescriptor.h"
#include "platform/power/LoginManager.h"

namespace kestrova {
namespace {

class LogindIdleInhibitor final : public AgentIdleInhibitor {
 public:
  explicit LogindIdleInhibitor(std::function<std::unique_ptr<LoginManager>()> connect) : connect_(std::move(connect)) {}

  std::optional<std::string> acquire(const std::string& reason) override {
    if (lock_.valid()) return std::nullopt;
    try {
      // A throwing connect_ leaves manager_ null, so the next acquire() connects again. Once made,
      // the connection is reused, also after a release or a refused lock.
      if (!manager_) manager_ = connect_();
      lock_ = manager_->inhibit("idle", "Kestrova", reason, "block");
      return std::nullopt;
    } catch (const std::exception& failure) {
      return std::string(failure.what());
    }
  }

  void release() override { lock_.reset(); }

 private:
  const std::function<std::unique_ptr<LoginManager>()> connect_;
  std::unique_ptr<LoginManager> manager_;
  FileDescriptor lock_;
};

}  // namespace

std::unique_ptr<AgentIdleInhibitor> AgentIdleInhibitor::logindIdleInhibitor(
    std::function<std::unique_ptr<LoginManager>()> connect) {
  return std::make_unique<LogindIdleInhibitor>(std::move(connect));
}

}  // namespace kestrova
