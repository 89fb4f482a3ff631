/*
 * Runs one HTTP request on a fresh curl easy handle that is configured, performed and freed within
 * a single send(). The request becomes curl options, curl_easy_perform() then blocks while
 * receive() gathers the answer in a Receiver on the stack, and the outcome is judged in a fixed
 * order: body limit, curl's result, HTTP status. Apart from the settings and the one-time curl
 * set-up, no state outlives a call.
 */
#include "platform/net/BlockingHTTPClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/net/CurlErrorCode.h"

namespace kestrova {

namespace {

// Curl's global set-up has to finish before a handle is made; a second thread arriving here waits
// for the first.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyRelease {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListRelease {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Receiver {
  Bytes body;
  std::size_t limit = 0;
  bool overLimit = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
  auto& receiver = *static_cast<Receiver*>(context);
  const std::size_t length = size * count;
  // A chunk is taken whole or not at all: with a limit of 10 and 8 bytes held, 2 more fit exactly,
  // while 3 would make 11 and stop the transfer.
  if (receiver.body.size() + length > receiver.limit) {
    receiver.overLimit = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  receiver.body.insert(receiver.body.end(), bytes, bytes + length);
  return length;
}

}  // namespace

BlockingHTTPResponse BlockingHTTPClient::send(const BlockingHTTPRequest& request) const {
  initialiseCurl();
  std::unique_ptr<CURL, EasyRelease> handle(curl_easy_init());
  if (!handle) throw URLError(URLErrorCode::unknown, "could not create an HTTP request");
  CURL* easy = handle.get();

  Receiver receiver;
  receiver.limit = settings_.maxBodyBytes;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_slist* rawHeaders = nullptr;
  // Curl would otherwise add a form Content-Type to a bodiless POST and wait for "100 Continue".
  bool namesContentType = false;
  // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
  for (const auto& [name, value] : request.headers) {
    rawHeaders = curl_slist_append(rawHeaders, (value.empty() ? name + ";" : name + ": " + value).c_str());
    if (curl_strequal(name.c_str(), "Content-Type")) namesContentType = true;
  }
  if (!namesContentType) rawHeaders = curl_slist_append(rawHeaders, "Content-Type:");
  rawHeaders = curl_slist_append(rawHeaders, "Expect:");
  std::unique_ptr<curl_slist, ListRelease> headers(rawHeaders);

  // Curl reads a time-out of 0 as no limit, so zero and negative values become 1 ms.
  const long timeoutMilliseconds = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, request.timeout.count()));
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMilliseconds);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMilliseconds);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // Curl keeps only the pointer, so the list must live until curl_easy_perform() returns.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &receive);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Curl does not copy the bytes; they stay in the caller's request, which outlives this
    // blocking call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    // Replaces only the method word. A GET with a body needs it because POSTFIELDS has already
    // switched the transfer to POST.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode result = curl_easy_perform(easy);
  // Tested before the result, since the CURLE_WRITE_ERROR that receive() provokes would otherwise
  // be reported as unknown.
  if (receiver.overLimit) {
    throw URLError(URLErrorCode::dataLengthExceedsMaximum,
                   "the response body is larger than " + std::to_string(settings_.maxBodyBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    const std::string description = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    throw URLError(urlErrorCode(result), description);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) throw URLError(URLErrorCode::badServerResponse, "the server sent no HTTP status");
  return {static_cast<int>(status), std::move(receiver.body)};
}

}  // namespace kestrova
