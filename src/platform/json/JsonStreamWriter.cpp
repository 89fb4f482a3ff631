/*
 * Builds JSON text in a buffer, with a stack of open containers to tell what may come next, and
 * passes the text on in chunks. A value call runs beforeValue(), appends its text, then runs
 * afterWrite(), which marks the document complete once the stack is empty and flushes a full
 * buffer. For object members key() has already written the comma and line break, so beforeValue()
 * adds them only for array elements. finish() comes last, to hand on what is still buffered.
 */
#include "platform/json/JsonStreamWriter.h"

#include <string>

#include "platform/json/JsonError.h"
#include "platform/json/JsonWriter.h"

namespace kestrova {

JsonStreamWriter::JsonStreamWriter(const JsonFormat& format, Sink sink, std::size_t flushThreshold)
    : format_(format), sink_(std::move(sink)), flushThreshold_(flushThreshold) {
  // The extra room lets a short piece that crosses the threshold fit without the buffer growing.
  buffer_.reserve(flushThreshold_ + 1024);
}

void JsonStreamWriter::misuse(const char* what) {
  throw JsonError(JsonError::Kind::invalidValue, "", std::string("JSON stream written out of order: ") + what + ".");
}

void JsonStreamWriter::newline(std::size_t depth) {
  buffer_ += '\n';
  buffer_.append(depth * 2, ' ');
}

// Writes what separates this value from the one before it, and checks that a value may stand here.
void JsonStreamWriter::beforeValue() {
  if (complete_) misuse("a value after the document ended");
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.isObject) {
    if (!level.keyPending) misuse("a member value without a key");
    level.keyPending = false;
    return;
  }
  if (!level.empty) buffer_ += ',';
  level.empty = false;
  if (format_.pretty) newline(levels_.size());
}

void JsonStreamWriter::afterWrite() {
  // Opening a container does not come through here, so an empty stack means a top-level scalar or
  // the outermost end was just written.
  if (levels_.empty()) complete_ = true;
  if (buffer_.size() >= flushThreshold_) flush();
}

void JsonStreamWriter::beginContainer(bool isObject, char open) {
  // The separator belongs to the parent, so it is written before the new level goes on the stack.
  beforeValue();
  buffer_ += open;
  levels_.push_back(Level{isObject, true, false, {}});
}

void JsonStreamWriter::endContainer(bool isObject, char close) {
  if (levels_.empty() || levels_.back().isObject != isObject) misuse("an end that matches no begin");
  if (levels_.back().keyPending) misuse("a key without a value");
  // Read before the pop destroys the level. Afterwards the stack size is the parent's depth, which
  // aligns the closing bracket; an empty container closes on the same line.
  const bool wasEmpty = levels_.back().empty;
  levels_.pop_back();
  if (format_.pretty && !wasEmpty) newline(levels_.size());
  buffer_ += close;
  afterWrite();
}

void JsonStreamWriter::beginObject() { beginContainer(true, '{'); }
void JsonStreamWriter::endObject() { endContainer(true, '}'); }
void JsonStreamWriter::beginArray() { beginContainer(false, '['); }
void JsonStreamWriter::endArray() { endContainer(false, ']'); }

void JsonStreamWriter::key(std::string_view name) {
  if (levels_.empty() || !levels_.back().isObject) misuse("a key outside an object");
  Level& level = levels_.back();
  if (level.keyPending) misuse("a key without a value");
  // Only a smaller key is refused: after "b", another "b" passes and "a" throws.
  if (format_.sortedKeys && !level.empty && name < level.lastKey) misuse("a key out of sorted order");
  if (format_.sortedKeys) level.lastKey.assign(name);
  if (!level.empty) buffer_ += ',';
  level.empty = false;
  level.keyPending = true;
  if (format_.pretty) newline(levels_.size());
  JsonWriter::appendString(buffer_, name, format_);
  buffer_ += format_.pretty ? " : " : ":";
}

void JsonStreamWriter::value(const JsonValue& value) {
  beforeValue();
  // The depth makes the subtree indent from its place in the document. It is appended whole before
  // any flush.
  JsonWriter::append(buffer_, value, format_, static_cast<int>(levels_.size()));
  afterWrite();
}

void JsonStreamWriter::string(std::string_view text) {
  beforeValue();
  JsonWriter::appendString(buffer_, text, format_);
  afterWrite();
}

void JsonStreamWriter::integer(std::int64_t number) {
  beforeValue();
  buffer_ += std::to_string(number);
  afterWrite();
}

void JsonStreamWriter::boolean(bool flag) {
  beforeValue();
  buffer_ += flag ? "true" : "false";
  afterWrite();
}

void JsonStreamWriter::null() {
  beforeValue();
  buffer_ += "null";
  afterWrite();
}

void JsonStreamWriter::flush() {
  if (buffer_.empty()) return;
  // The sink sees the buffer itself, cleared right after, so it must use or copy the text before
  // returning. If it throws, the text stays buffered.
  sink_(buffer_);
  buffer_.clear();
}

void JsonStreamWriter::finish() {
  if (!complete_) misuse("the document ended with a container open or nothing written");
  flush();
}

}  // namespace kestrova
