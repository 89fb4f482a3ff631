#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/files/LanStreamingFileReader.h"
#include "platform/encoding/Bytes.h"

namespace kestrova {

// A file whose bytes are streamed as an answer body: `length` bytes from the reader's position.
struct HTTPFileBody {
  std::shared_ptr<LanStreamingFileReader> reader;
  std::int64_t length = 0;  // the answer's Content-Length
};

// The answer every LAN handler gives. The writer adds only Content-Length, Content-Type and
// Connection; `headers` are written after Content-Type in list order, unchanged.
struct HTTPResponse {
  int status = 200;
  std::string reason = "OK";  // written as is; the writer has no table of phrases
  Bytes body;                 // ignored when fileBody is present
  std::string contentType = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<HTTPFileBody> fileBody;
  // Runs on the connection's thread once the whole answer (not a file body) has been handed to the
  // connection; not when the write fails.
  std::function<void()> delivered;

  // The value of the first header whose name matches regardless of case, or nothing.
  std::optional<std::string> headerValue(std::string_view name) const;

  static HTTPResponse text(int status, std::string reason, std::string_view body);
};

}  // namespace kestrova
