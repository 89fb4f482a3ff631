#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/net/URLError.h"

namespace kestrova {

// One HTTP request of a URLSession. The session adds nothing of its own but "Accept-Encoding" (so
// that compressed answers arrive decoded) and never sends a body the request does not name.
struct URLRequest {
  struct NoBody {};
  using Body = std::variant<NoBody, Bytes, std::filesystem::path>;  // bytes, or a file to upload

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  Body body;
  // This request's idle limit in place of the session's (whole seconds, at least 1).
  std::optional<std::chrono::milliseconds> idleTimeout;
};

// The head of an answer: the final one, never an interim 1xx. Header names as the server sent them.
struct URLResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::int64_t> expectedContentLength;  // the Content-Length, when the server sent one
};

// Receives what the session's tasks deliver, on the session's one worker thread, in order per task:
// didReceiveResponse once (unless the task fails first), didReceiveData any number of times (the
// body decoded, in the session's own buffer, valid for the call only: a delegate copies what it
// keeps), then didComplete exactly once. Calls must not block for long: they hold up every task.
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;
  virtual void didReceiveResponse(std::uint64_t taskID, const URLResponse& response) = 0;
  virtual void didReceiveData(std::uint64_t taskID, ByteView data) = 0;
  virtual void didComplete(std::uint64_t taskID, const std::optional<URLError>& error) = 0;
  // Asked before each piece of body is handed over. False keeps the piece in the session and
  // pauses the task's receiving (the server is held back by TCP) until URLSession::resumeReceiving.
  virtual bool readyForData(std::uint64_t /*taskID*/) { return true; }
  // After each pass of the worker that may have made the calls above, before it waits for the
  // network again: a delegate may put off until here what it does once for many calls, such as
  // waking a consumer once for a head, its body and its completion.
  virtual void didFinishPass() {}
};

// HTTP requests over libcurl's multi interface, all driven by one worker thread: no proxy, no
// cookies, no cache, redirects never followed (a 3xx answer is the response), no "Expect:" wait, at
// most `maxConnections` connections. A transfer that moves no byte for `idleTimeout` fails with
// timedOut. Server certificates are checked against the system's trust store and the URL's host,
// unless `acceptsLeafCertificate` is set: then it alone decides, given the DER form of the
// server's leaf certificate (a pin), no CA file is read (a machine without one still reaches a
// pinned peer), and a refusal fails the handshake before any request byte is sent. Thread-safe; the destructor cancels what is still running (without calling the delegate)
// and joins the worker.
class URLSession {
 public:
  struct Settings {
    std::chrono::seconds idleTimeout{60};
    long maxConnections = 16;
    bool http1Only = false;  // never negotiate HTTP/2
    std::function<bool(ByteView leafCertificateDER)> acceptsLeafCertificate;  // called on the worker thread
  };

  // The delegate must outlive the session.
  URLSession(Settings settings, URLSessionDelegate& delegate);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  // A new task's identifier; the task starts once resume() is called for it, so the caller can
  // register the identifier before any callback can name it.
  std::uint64_t makeTask(URLRequest request);
  void resume(std::uint64_t taskID);
  // Ends the task: its delegate hears didComplete with cancelled, unless it had completed already.
  void cancel(std::uint64_t taskID);
  // Lets a task that its delegate paused (readyForData false) receive again; the piece that was
  // held back is offered first. Harmless for a task that is not paused or has ended.
  void resumeReceiving(std::uint64_t taskID);

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace kestrova
