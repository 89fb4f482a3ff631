/*
 * Runs HTTP transfers on one thread per session, driving a libcurl multi handle. The public
 * methods store a task or queue a command under a lock and wake the thread, which does the curl
 * work and calls the delegate without holding that lock. A transfer is set up when its start
 * command is taken; its head, its body pieces and at last its completion then reach the delegate
 * from curl's callbacks and the collecting step. Tasks belong to the session's map until the
 * thread takes them out to finish them.
 */
#include "platform/net/URLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <thread>

#include "platform/files/FileDescriptor.h"
#include "platform/net/CurlErrorCode.h"

namespace kestrova {

namespace {

// Global set-up must happen once, before other curl use, even when several threads create sessions
// together.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// Replaces the chain and name checks of one TLS context by the session's leaf decision.
int verifyLeafCertificate(X509_STORE_CTX* store, void* context) {
  const auto& accepts = *static_cast<const std::function<bool(ByteView)>*>(context);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // Without a certificate there is nothing to decide on, so the handshake is refused.
  if (leaf == nullptr) return 0;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the DER buffer itself; it has to go back through
  // OPENSSL_free once the decision is made.
  const int length = i2d_X509(leaf, &der);
  if (length <= 0) return 0;
  const bool accepted = accepts(ByteView(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  // Gives OpenSSL a reason for the failed handshake, which can then appear in the transfer's
  // error.
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return accepted ? 1 : 0;
}

// curl calls this when it has built a TLS context and before the handshake; `context` is the
// pointer given as CURLOPT_SSL_CTX_DATA.
CURLcode installLeafCheck(CURL*, void* sslContext, void* context) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &verifyLeafCertificate, context);
  return CURLE_OK;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped as well, so the bare "\r\n" that closes a head becomes empty, which is
  // how onHeader recognises it.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// Keeps curl's handles to one thread. Of the curl calls here, curl_multi_wakeup is the one other
// threads make while the loop runs; the rest of their work goes through the fields behind lock_.
class URLSession::Worker {
 public:
  Worker(Settings settings, URLSessionDelegate& delegate) : settings_(settings), delegate_(delegate) {
    initialiseCurlOnce();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, settings_.maxConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, settings_.maxConnections);
    // Started last, in the body rather than the initialiser list, because run() uses the multi
    // handle and members declared after thread_.
    thread_ = std::thread([this] { run(); });
  }

  // The order matters: the wake-up cuts the poll short, and after the join no other thread touches
  // the handles. Transfers are then detached before clearing the map frees them, and the multi
  // handle goes last. Tasks still open are dropped without a didComplete.
  ~Worker() {
    {
      std::lock_guard lock(lock_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [id, task] : tasks_) {
      if (task->running) curl_multi_remove_handle(multi_, task->easy);
    }
    tasks_.clear();
    curl_multi_cleanup(multi_);
  }

  std::uint64_t makeTask(URLRequest request) {
    auto task = std::make_unique<Task>(*this, std::move(request));
    std::lock_guard lock(lock_);
    // Numbers start at 1 and are not reused, so a late command cannot hit a newer task.
    const std::uint64_t id = ++lastTaskID_;
    task->id = id;
    tasks_.emplace(id, std::move(task));
    return id;
  }

  enum class Action { start, cancel, resumeReceiving };

  // Only queues the action, so it may be called from inside a delegate callback. Commands run in
  // the order given, and a wake-up sent while the thread is not polling makes its next poll return
  // at once.
  void command(std::uint64_t taskID, Action action) {
    {
      std::lock_guard lock(lock_);
      commands_.push_back({taskID, action});
    }
    curl_multi_wakeup(multi_);
  }

 private:
  struct Command {
    std::uint64_t taskID;
    Action action;
  };

  // Owns what one transfer needs. curl keeps raw pointers to the task and its error buffer, so it
  // must not move; the map therefore holds it by unique_ptr.
  struct Task {
    Task(Worker& owner, URLRequest req) : worker(owner), request(std::move(req)) {}
    ~Task() {
      // The handle refers to the header list without copying it, so it is cleaned up before the
      // list is freed.
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (headerList != nullptr) curl_slist_free_all(headerList);
    }

    Worker& worker;
    std::uint64_t id = 0;
    URLRequest request;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    FileDescriptor uploadFile;
    // True while the easy handle is attached to the multi handle; it must then be detached before
    // it is freed.
    bool running = false;
    URLResponse response;
    bool headDelivered = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
  };

  // curl passes one complete header line per call.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto* task = static_cast<Task*>(context);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // Each status line opens a new head; an interim 1xx head is forgotten when the next one starts.
      task->response = URLResponse{};
      const auto space = line.find(' ');
      int status = 0;
      // In "HTTP/1.1 404 Not Found" the first space is at index 8 and the digits after it give
      // 404; a line without a number leaves 0.
      if (space != std::string_view::npos) std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
      task->response.status = status;
    } else if (trimmed(line).empty()) {
      // The empty line closes a head. One with a status below 200 is interim and is not passed on,
      // so 103 followed by 200 reports just the 200.
      if (task->response.status >= 200 && !task->headDelivered) task->worker.deliverHead(*task);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      task->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
    }
    // Any other count would make curl abort the transfer.
    return size * count;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* task = static_cast<Task*>(context);
    // Makes sure the delegate hears the response before its first body piece.
    if (!task->headDelivered) task->worker.deliverHead(*task);
    // curl keeps the piece and offers it again once the task is resumed.
    if (!task->worker.delegate_.readyForData(task->id)) return CURL_WRITEFUNC_PAUSE;
    task->worker.delegate_.didReceiveData(task->id, ByteView(reinterpret_cast<const std::uint8_t*>(data), size * count));
    return size * count;
  }

  // Fills curl's buffer from the upload file. A signal only repeats the read, 0 at the end of the
  // file tells curl there is no more, and any other error aborts the transfer.
  static std::size_t onUploadRead(char* buffer, std::size_t size, std::size_t count, void* context) {
    auto* task = static_cast<Task*>(context);
    for (;;) {
      const ssize_t got = ::read(task->uploadFile.get(), buffer, size * count);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return CURL_READFUNC_ABORT;
      return static_cast<std::size_t>(got);
    }
  }

  void deliverHead(Task& task) {
    task.headDelivered = true;
    for (const auto& [name, value] : task.response.headers) {
      std::int64_t length = -1;
      if (equalsIgnoringCase(name, "Content-Length") &&
          std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc() && length >= 0) {
        task.response.expectedContentLength = length;
      }
    }
    delegate_.didReceiveResponse(task.id, task.response);
  }

  // Sets the handle up; a failure is the task's completion error.
  std::optional<URLError> prepare(Task& task) {
    task.easy = curl_easy_init();
    if (task.easy == nullptr) return URLError(URLErrorCode::unknown, "could not create an HTTP transfer");
    CURL* easy = task.easy;
    const URLRequest& request = task.request;
    // Lets collectFinished() get from a finished curl handle back to its task.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &task);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, task.errorBuffer);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    // Redirects are not followed; a 3xx answer reaches the delegate like any other.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    const auto idle = request.idleTimeout ? std::chrono::ceil<std::chrono::seconds>(*request.idleTimeout)
                                          : settings_.idleTimeout;
    // Fractions were rounded up, so 1500 ms becomes 2 s. At least 1 is needed because curl reads 0
    // as its default connect time-out and as no low-speed check at all.
    const long idleSeconds = static_cast<long>(std::clamp<std::int64_t>(idle.count(), 1, 86'400));
    if (settings_.http1Only) curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (settings_.acceptsLeafCertificate) {
      // The pin is the whole decision: a self-signed certificate for an address is the normal case.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
      // Only the name check is off. Peer verification stays on, since without it the handshake
      // would go ahead even when the leaf callback says no.
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &installLeafCheck);
      // curl keeps this pointer; it stays valid because settings_ belongs to the worker, which
      // ends the transfers before it goes.
      curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &settings_.acceptsLeafCertificate);
      // Nor is the machine's CA store read: a host without one still reaches a pinned peer.
      curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idleSeconds);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Together with the limit of 1 byte per second this ends a transfer that has stalled for
    // idleSeconds. No total time is set, so a long transfer that keeps moving may run on.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Worker::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &task);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Worker::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &task);

    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
      // curl_slist_append copies the text, so the temporary string may go.
      task.headerList = curl_slist_append(task.headerList, (name + ": " + value).c_str());
    }
    // curl would otherwise wait for a "100 Continue" before large bodies and label bodies as forms.
    task.headerList = curl_slist_append(task.headerList, "Expect:");
    // A header name with nothing after the colon tells curl to leave that header out.
    if (!hasContentType) task.headerList = curl_slist_append(task.headerList, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, task.headerList);

    const std::string& method = request.method;
    if (const auto* bytes = std::get_if<Bytes>(&request.body)) {
      // The size has to be set before COPYPOSTFIELDS, which copies at once and would otherwise
      // measure the data as a C string, stopping at the first zero byte.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, bytes->empty() ? "" : reinterpret_cast<const char*>(bytes->data()));
    } else if (const auto* file = std::get_if<std::filesystem::path>(&request.body)) {
      task.uploadFile = FileDescriptor(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
      struct stat status {};
      // The length announced to the server is the file's size at this moment, taken from the open
      // descriptor rather than the path.
      if (!task.uploadFile.valid() || ::fstat(task.uploadFile.get(), &status) != 0) {
        return URLError(URLErrorCode::fileDoesNotExist, "the upload file " + file->string() + " cannot be read");
      }
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(status.st_size));
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &Worker::onUploadRead);
      curl_easy_setopt(easy, CURLOPT_READDATA, &task);
    } else if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    // A body makes curl send POST: a GET that carries one (a sealed envelope) must stay a GET.
    const bool hasBody = !std::holds_alternative<URLRequest::NoBody>(request.body);
    // CUSTOMREQUEST changes only the method word. A DELETE without a body is thus set up as a GET
    // and sent as DELETE, while a bodiless HEAD relies on NOBODY, which also tells curl not to
    // wait for a body.
    if ((method != "GET" && method != "HEAD") || hasBody) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    return std::nullopt;
  }

  // Moves the task out of the map, so later commands for its number find nothing. Call it on the
  // session's thread only.
  std::unique_ptr<Task> takeTask(std::uint64_t taskID) {
    std::lock_guard lock(lock_);
    const auto found = tasks_.find(taskID);
    if (found == tasks_.end()) return nullptr;
    auto task = std::move(found->second);
    tasks_.erase(found);
    return task;
  }

  // The pointer stays good after the lock is released because, while the loop runs, only this same
  // thread removes tasks; other threads merely add them.
  Task* findTask(std::uint64_t taskID) {
    std::lock_guard lock(lock_);
    const auto found = tasks_.find(taskID);
    return found == tasks_.end() ? nullptr : found->second.get();
  }

  // Frees the handle and closes the upload file before the delegate hears of the end, which is why
  // the number is copied first. The lock is not held, so didComplete may make or cancel tasks.
  void finish(std::unique_ptr<Task> task, const std::optional<URLError>& error) {
    if (task->running) curl_multi_remove_handle(multi_, task->easy);
    const std::uint64_t id = task->id;
    task.reset();
    delegate_.didComplete(id, error);
  }

  void runCommands() {
    std::vector<Command> commands;
    {
      std::lock_guard lock(lock_);
      // Swapped out so that the commands run unlocked; those queued by delegate callbacks
      // meanwhile wait for the next pass.
      commands.swap(commands_);
    }
    for (const Command& command : commands) {
      if (command.action == Action::cancel) {
        // A cancel for a task that has already finished finds nothing and has no effect, so
        // didComplete is not called twice.
        if (auto task = takeTask(command.taskID)) finish(std::move(task), URLError(URLErrorCode::cancelled, "cancelled"));
        continue;
      }
      if (command.action == Action::resumeReceiving) {
        // May hand the held piece to the delegate at once, from inside this call.
        if (Task* task = findTask(command.taskID); task != nullptr && task->running) curl_easy_pause(task->easy, CURLPAUSE_CONT);
        continue;
      }
      Task* task = findTask(command.taskID);
      // Starting is possible once; a repeated start, or one for a cancelled task, is ignored.
      if (task == nullptr || task->running || task->easy != nullptr) continue;
      if (auto error = prepare(*task)) {
        finish(takeTask(command.taskID), error);
        continue;
      }
      task->running = curl_multi_add_handle(multi_, task->easy) == CURLM_OK;
      // With `running` false, finish() does not try to detach a handle that was never attached.
      if (!task->running) finish(takeTask(command.taskID), URLError(URLErrorCode::unknown, "could not start an HTTP transfer"));
    }
  }

  void collectFinished() {
    int remaining = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &remaining)) {
      if (message->msg != CURLMSG_DONE) continue;
      Task* task = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&task));
      // Read before finish(), because detaching the easy handle invalidates the message.
      const CURLcode result = message->data.result;
      std::optional<URLError> error;
      if (result != CURLE_OK) {
        // The task's buffer holds details such as the host concerned; the general text for the
        // code serves when curl left it empty.
        const std::string description = task->errorBuffer[0] != '\0' ? task->errorBuffer : curl_easy_strerror(result);
        error = URLError(urlErrorCode(result), description);
      } else if (!task->headDelivered) {
        // A successful completion is thereby always preceded by didReceiveResponse.
        deliverHead(*task);
      }
      finish(takeTask(task->id), error);
    }
  }

  // One pass runs the queued commands, lets curl move data, reports finished transfers and tells
  // the delegate that the pass is over. A stop is noticed between passes, so a delegate call that
  // blocks also holds up the destructor.
  void run() {
    for (;;) {
      {
        std::lock_guard lock(lock_);
        if (stopping_) return;
      }
      runCommands();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      delegate_.didFinishPass();
      // Sleeps until a socket is ready, a curl timer is due or a wake-up arrives, and for one
      // second at most.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Not changed after construction, so the session's thread reads it without the lock.
  const Settings settings_;
  URLSessionDelegate& delegate_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex lock_;  // guards the fields below
  bool stopping_ = false;
  std::uint64_t lastTaskID_ = 0;
  std::map<std::uint64_t, std::unique_ptr<Task>> tasks_;
  std::vector<Command> commands_;
};

URLSession::URLSession(Settings settings, URLSessionDelegate& delegate)
    : worker_(std::make_unique<Worker>(settings, delegate)) {}

// Defined here, where Worker is a complete type, as the unique_ptr needs in order to delete it.
URLSession::~URLSession() = default;

std::uint64_t URLSession::makeTask(URLRequest request) { return worker_->makeTask(std::move(request)); }
// Returns as soon as the command is queued; a failure to start is reported through didComplete.
void URLSession::resume(std::uint64_t taskID) { worker_->command(taskID, Worker::Action::start); }
void URLSession::cancel(std::uint64_t taskID) { worker_->command(taskID, Worker::Action::cancel); }
void URLSession::resumeReceiving(std::uint64_t taskID) { worker_->command(taskID, Worker::Action::resumeReceiving); }

}  // namespace kestrova
