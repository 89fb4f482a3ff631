/*
 * Performs a URLRequest synchronously on a curl handle that lives for one call. perform() refuses
 * file bodies, sets the transfer options, then the body, then the method, and finally the headers,
 * because later options build on earlier ones. While curl runs, collectBody() fills a BodySink on
 * the stack; afterwards the sink's overflow flag, curl's result and the HTTP status are checked in
 * that order before the body is moved out.
 */
#include "platform/net/HTTPExchange.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/net/CurlErrorCode.h"

namespace kestrova {

namespace {

struct BodySink {
  Bytes body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// Returning less than was offered makes curl end the transfer with CURLE_WRITE_ERROR.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& sink = *static_cast<BodySink*>(context);
  const std::size_t length = size * count;
  // Compares with the room left, which cannot wrap because the body never grows past the limit.
  // With a limit of 10 and 8 bytes held, 2 remain, so a chunk of 3 is refused whole.
  if (length > sink.limit - sink.body.size()) {
    sink.overflowed = true;
    return 0;
  }
  sink.body.insert(sink.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + length);
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HTTPExchangeResult HTTPExchange::perform(const URLRequest& request, Limits limits) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (std::holds_alternative<std::filesystem::path>(request.body)) {
    throw URLError(URLErrorCode::unsupportedURL, "a file body is not supported by a blocking exchange");
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw URLError(URLErrorCode::unknown, "could not create an HTTP transfer");
  CURL* handle = easy.get();
  // Starts zeroed, so a first byte other than '\0' later shows that curl wrote a detailed message.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.limit = limits.maximumBodyBytes;

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");

  if (const auto* bytes = std::get_if<Bytes>(&request.body)) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
    // Curl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes->data()));
  }
  // Chosen after the body because these options override the POST set up above.
  if (request.method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (request.method != "POST" || !std::holds_alternative<Bytes>(request.body)) {
    // Only the method word changes: a PUT with bytes travels as a POST named PUT, and a POST
    // without bytes as a bodiless request named POST.
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  // "Expect:" switches off curl's 100-continue wait; many small servers never send the interim answer.
  curl_slist* rawHeaders = curl_slist_append(nullptr, "Expect:");
  // Appending to a list that has entries returns the same head, so this owner stays valid as the
  // list grows. A failed append leaves the old list intact, and it is freed here on the throw.
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(rawHeaders);
  for (const auto& [name, value] : request.headers) {
    // Curl drops a header written as "Name:", so an empty value is written as "Name;" to be sent
    // empty.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    rawHeaders = curl_slist_append(headers.get(), line.c_str());
    if (rawHeaders == nullptr) throw URLError(URLErrorCode::unknown, "could not build the request headers");
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode result = curl_easy_perform(handle);
  // Goes first because curl reports the refused chunk as a plain write error, which urlErrorCode()
  // maps to unknown.
  if (sink.overflowed) {
    throw URLError(URLErrorCode::dataLengthExceedsMaximum,
                   "the response body is larger than " + std::to_string(limits.maximumBodyBytes) + " bytes");
  }
  if (result != CURLE_OK) {
    throw URLError(urlErrorCode(result), errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) throw URLError(URLErrorCode::badServerResponse, "the server sent no HTTP status");
  return HTTPExchangeResult{status, std::move(sink.body)};
}

}  // namespace kestrova
