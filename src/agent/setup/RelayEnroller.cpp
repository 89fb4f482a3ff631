/*
 * Enrols a Mac with the relay by one POST and turns the session's asynchronous callbacks into a
 * blocking call. The request runs on a URLSession whose delegate, a locked box, collects status,
 * body and error; the caller sleeps on that box until completion or timeout. Only after completion
 * are the collected parts judged, transport error first, then status, then the JSON body.
 */
#include "agent/setup/RelayEnroller.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "agent/setup/AgentSetupError.h"
#include "platform/json/Json.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLSession.h"

namespace kestrova {
namespace {

// The hand-over between the session's worker thread and the caller waiting for the answer.
class EnrollResponseBox final : public URLSessionDelegate {
 public:
  void didReceiveResponse(std::uint64_t, const URLResponse& response) override {
    std::lock_guard lock(lock_);
    status_ = response.status;
  }
  void didReceiveData(std::uint64_t, ByteView data) override {
    std::lock_guard lock(lock_);
    // The body stays absent until data is delivered, which lets the caller tell "no body" from
    // bytes that merely fail to parse.
    if (!body_) body_.emplace();
    body_->insert(body_->end(), data.begin(), data.end());
  }
  void didComplete(std::uint64_t, const std::optional<URLError>& error) override {
    std::lock_guard lock(lock_);
    // The error is stored before `done_` is set, under one lock, so a woken waiter sees the final
    // outcome.
    error_ = error;
    done_ = true;
    changed_.notify_all();
  }

  // False when `timeout` passed first.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    // The predicate covers both a spurious wake-up and a completion that arrived before the wait
    // began.
    return changed_.wait_for(lock, timeout, [this] { return done_; });
  }

  std::optional<int> status() {
    std::lock_guard lock(lock_);
    return status_;
  }
  std::optional<Bytes> body() {
    std::lock_guard lock(lock_);
    return body_;
  }
  std::optional<URLError> error() {
    std::lock_guard lock(lock_);
    return error_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::optional<int> status_;
  std::optional<Bytes> body_;
  std::optional<URLError> error_;
};

// A missing member, one of another type and an empty text all count as absent, so the caller has a
// single case to refuse.
std::optional<std::string> nonEmptyText(const JsonValue& object, const char* key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr || member->type() != JsonValue::Type::string || member->asString().empty()) {
    return std::nullopt;
  }
  return member->asString();
}

RelayEnrollment decodeCreated(const Bytes& body) {
  JsonValue document;
  try {
    document = JsonParser::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  } catch (const JsonError&) {
    // The JSON error is replaced so that callers see one kind of failure for an unusable answer;
    // 201 tells it apart from a refusal by status.
    throw AgentSetupError::relayEnrollmentFailed(201);
  }
  if (document.type() != JsonValue::Type::object) throw AgentSetupError::relayEnrollmentFailed(201);
  auto tunnelID = nonEmptyText(document, "tunnelID");
  auto enrollToken = nonEmptyText(document, "enrollToken");
  if (!tunnelID || !enrollToken) throw AgentSetupError::relayEnrollmentFailed(201);
  return {std::move(*tunnelID), std::move(*enrollToken)};
}

RelayEnrollment enrollOverHTTP(const std::string& relayBaseURL, const std::string& macDeviceID,
                               std::chrono::milliseconds timeout) {
  JsonFormat format;
  format.escapeSlashes = false;
  const std::string body =
      JsonWriter::write(JsonObjectBuilder(format).add("targetDeviceID", macDeviceID).build(), format);

  URLRequest request;
  request.method = "POST";
  request.url = RelayEnroller::enrollURL(relayBaseURL);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = Bytes(body.begin(), body.end());

  // Declared before the session, which refers to it, so that the box is destroyed after the
  // session.
  EnrollResponseBox box;
  // The session's own limit is set later than the wait below, so the wait decides the outcome. The
  // cast drops fractions, which the added second makes up for: 1500 ms gives 1 + 1 = 2 s.
  URLSession session(URLSession::Settings{std::chrono::duration_cast<std::chrono::seconds>(timeout) +
                                              std::chrono::seconds(1),
                                          1},
                     box);
  const auto task = session.makeTask(std::move(request));
  session.resume(task);
  if (!box.waitFor(timeout)) {
    session.cancel(task);
    throw URLError(URLErrorCode::timedOut, "the relay did not answer the enrolment in time");
  }
  // A transport error wins even if a status had already arrived, because the answer may then be
  // cut short.
  if (const auto error = box.error()) throw *error;
  const auto status = box.status();
  if (!status) throw AgentSetupError::relayEnrollmentFailed(0);
  const auto answer = box.body();
  if (*status != 201 || !answer) throw AgentSetupError::relayEnrollmentFailed(*status);
  return decodeCreated(*answer);
}

}  // namespace

RelayEnroller RelayEnroller::live(std::chrono::milliseconds timeout) {
  return RelayEnroller{[timeout](const std::string& relayBaseURL, const std::string& macDeviceID) {
    return enrollOverHTTP(relayBaseURL, macDeviceID, timeout);
  }};
}

std::string RelayEnroller::enrollURL(const std::string& relayBaseURL) {
  auto components = URLComponents::parse(relayBaseURL);
  if (!components) throw AgentSetupError::relayEnrollmentFailed(0);
  std::string& path = components->percentEncodedPath;
  if (path.empty() || path.back() != '/') path += '/';
  path += "v2/enroll";
  // A fragment is never part of an HTTP request, so it is dropped, unlike the query.
  components->percentEncodedFragment.reset();
  const auto url = components->string();
  if (!url) throw AgentSetupError::relayEnrollmentFailed(0);
  return *url;
}

}  // namespace kestrova
