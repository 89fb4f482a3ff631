#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/JsonFormat.h"
#include "platform/json/JsonValue.h"

namespace kestrova {

// Writes one JSON document piece by piece (begin and end of objects and arrays, keys, values) and
// hands the text to a sink whenever the buffer passes `flushThreshold`, so a large document is never
// held whole, neither as a tree nor as text. The bytes are those JsonWriter::write gives for the
// same tree, in both the compact and the pretty layout.
//
// Contract:
// - keys are given in the order the document shows them; when the format sorts keys the caller gives
//   them in byte-wise order (a key out of order throws JsonError(invalidValue), since the writer
//   cannot reorder what it has already handed on);
// - inside an object every value is preceded by key(); a call out of place (a value without a key, a
//   key inside an array, an end that does not match its begin, anything after the document ended)
//   throws JsonError(invalidValue);
// - finish() hands on the rest and requires the document to be complete. The destructor does not
//   flush: a writer abandoned after an error leaves the sink with a prefix only.
class JsonStreamWriter {
 public:
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::size_t kDefaultFlushThreshold = 64 * 1024;

  JsonStreamWriter(const JsonFormat& format, Sink sink, std::size_t flushThreshold = kDefaultFlushThreshold);

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  // A whole value (scalar or subtree) in the current place.
  void value(const JsonValue& value);
  void string(std::string_view text);
  void integer(std::int64_t number);
  void boolean(bool flag);
  void null();

  const JsonFormat& format() const { return format_; }

  // Hands the buffered text to the sink.
  void flush();
  // Hands the rest to the sink; throws JsonError(invalidValue) when a container is still open or
  // nothing was written.
  void finish();

 private:
  struct Level {
    bool isObject = false;
    bool empty = true;
    bool keyPending = false;
    std::string lastKey;
  };

  void beforeValue();
  void beginContainer(bool isObject, char open);
  void endContainer(bool isObject, char close);
  void afterWrite();
  void newline(std::size_t depth);
  [[noreturn]] static void misuse(const char* what);

  JsonFormat format_;
  Sink sink_;
  std::size_t flushThreshold_;
  std::string buffer_;
  std::vector<Level> levels_;
  bool complete_ = false;
};

}  // namespace kestrova
