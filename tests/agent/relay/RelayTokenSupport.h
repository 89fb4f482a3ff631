#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/relay/AgentRelayWorkerClient.h"
#include "platform/encoding/Base64.h"

namespace kestrova::testing {

// A token of the relay's form whose claims say `issuedAt` and `expiresAt`.
inline std::string relayToken(const std::string& scope, std::int64_t issuedAt, std::int64_t expiresAt,
                              const std::string& tag = "sig") {
  const std::string claims = R"({"scope":")" + scope + R"(","tunnelID":"tunnel-1","targetDeviceID":"mac-1","iat":)" +
                             std::to_string(issuedAt) + R"(,"exp":)" + std::to_string(expiresAt) + "}";
  return "v1." + Base64::encodeURL(bytesOf(claims)) + "." + tag;
}

// The relay service's token endpoint as the test scripts it: each mint takes the next answer (a
// token or an error), or mints a fresh token of `lifetime` from `now()` when none is scripted.
class ScriptedMinter final : public AgentRelayTokenMinter {
 public:
  struct Call {
    std::string scope;
    std::optional<std::int64_t> ttlSeconds;
    std::string credential;
  };
  using Answer = std::function<RelayMintedToken(const Call&)>;

  std::function<std::int64_t()> now = [] { return std::int64_t{1'000}; };
  std::int64_t lifetime = 100;
  std::function<void()> duringMint;  // runs inside every mint, before the answer

  void script(Answer answer) {
    std::lock_guard guard(lock_);
    answers_.push_back(std::move(answer));
  }
  void scriptError(const std::exception_ptr& error) {
    script([error](const Call&) -> RelayMintedToken { std::rethrow_exception(error); });
  }

  RelayMintedToken mint(const std::string& scope, std::optional<std::int64_t> ttlSeconds,
                        const std::string& credential) override {
    Answer answer;
    const Call call{scope, ttlSeconds, credential};
    {
      std::lock_guard guard(lock_);
      calls_.push_back(call);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (duringMint) duringMint();
    if (answer) return answer(call);
    const std::int64_t issued = now();
    return RelayMintedToken{relayToken(scope, issued, issued + lifetime, "n" + std::to_string(calls().size())), scope,
                            "tunnel-1", "mac-1", issued, issued + lifetime};
  }

  std::vector<Call> calls() const {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  mutable std::mutex lock_;
  std::deque<Answer> answers_;
  std::vector<Call> calls_;
};

}  // namespace kestrova::testing
