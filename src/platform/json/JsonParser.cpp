/*
 * Parses JSON text into a JsonValue tree, optionally handing the children of one top-level
 * container to a callback. The scanner drives TreeBuilder with events: opening a container pushes
 * it on a stack, and closing pops it and places it in its parent as any scalar would be. Object
 * keys wait on a second stack until their value is complete. All entry points share parseWith and
 * differ only in the sink they supply. A sink runs during the scan, so it may already have
 * received values when a later syntax error throws.
 */
#include "platform/json/JsonParser.h"

#include "platform/json/JsonError.h"
#include "platform/json/JsonScanner.h"

namespace kestrova {
namespace {

// Builds JsonValue directly from parser events, so no second tree is made. With a sink, the
// elements of the streamed top-level array (or the members of the streamed top-level object) leave
// as they complete instead of joining the tree.
class TreeBuilder {
 public:
  // `streamedKey` is kept as a view and the sink as a pointer, so both must outlive the builder.
  TreeBuilder(std::string_view streamedKey, const JsonParser::ElementSink* sink)
      : streamedKey_(streamedKey), sink_(sink) {}
  TreeBuilder(std::string_view streamedKey, const JsonParser::MemberSink* sink)
      : streamedKey_(streamedKey), memberSink_(sink) {}

  bool null() { return place(JsonValue()); }
  bool boolean(bool value) { return place(JsonValue::boolean(value)); }
  bool integer(std::int64_t value) { return place(JsonValue::integer(value)); }
  bool unsignedInteger(std::uint64_t value) { return place(JsonValue::unsignedInteger(value)); }
  bool number(double value) { return place(JsonValue::number(value)); }
  bool string(std::string&& value) { return place(JsonValue::string(std::move(value))); }

  bool startObject() { return open(JsonValue::object()); }
  bool key(std::string&& value) {
    pendingKeys_.push_back(std::move(value));
    return true;
  }
  bool endObject() { return close(); }
  bool startArray() { return open(JsonValue::array()); }
  bool endArray() { return close(); }

  JsonValue take() { return std::move(root_); }

 private:
  bool open(JsonValue container) {
    // Returning false refuses a container that would exceed the depth limit; the root container
    // counts as one level.
    if (static_cast<int>(stack_.size()) >= JsonParser::kMaximumDepth) return false;
    const bool streamedType = (sink_ != nullptr && container.type() == JsonValue::Type::array) ||
                              (memberSink_ != nullptr && container.type() == JsonValue::Type::object);
    // Streaming starts only for a direct member of a root object, and only if its type suits the
    // sink: an array under the key with a member sink joins the tree as usual. A repeated key
    // streams again, with the index restarting at 0.
    if (streamedType && stack_.size() == 1 && stack_.front().type() == JsonValue::Type::object &&
        pendingKeys_.back() == streamedKey_) {
      streaming_ = true;
      streamedCount_ = 0;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    // Without this reset, in {"items":[1],"other":[2]} streamed by "items", the 2 would reach the
    // sink too. The streamed container itself is then placed in the root, empty, under its key.
    if (streaming_ && stack_.size() == 2) streaming_ = false;  // the streamed array itself ends
    JsonValue finished = std::move(stack_.back());
    stack_.pop_back();
    return place(std::move(finished));
  }

  bool place(JsonValue value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    // Size 2 means the value is a direct child of the streamed container. Deeper values join their
    // own parent first: in {"items":[{"a":1}]} the 1 arrives at size 3 and goes into the inner
    // object, which reaches the sink once closed.
    if (streaming_ && stack_.size() == 2) {
      if (memberSink_ != nullptr) {
        std::string key = std::move(pendingKeys_.back());
        pendingKeys_.pop_back();
        (*memberSink_)(std::move(key), std::move(value));
      } else {
        (*sink_)(std::move(value), streamedCount_++);
      }
      return true;
    }
    JsonValue& parent = stack_.back();
    if (parent.type() == JsonValue::Type::array) {
      parent.asArray().push_back(std::move(value));
    } else {
      parent.asObject().push_back(JsonMember{std::move(pendingKeys_.back()), std::move(value)});
      pendingKeys_.pop_back();
    }
    return true;
  }

  std::string_view streamedKey_;
  const JsonParser::ElementSink* sink_ = nullptr;
  const JsonParser::MemberSink* memberSink_ = nullptr;
  bool streaming_ = false;  // the streamed container is open, second on the stack
  std::size_t streamedCount_ = 0;
  std::vector<JsonValue> stack_;
  // One key per open object still waiting for its value, innermost last: inside {"a":{"b": it
  // holds "a", "b".
  std::vector<std::string> pendingKeys_;
  JsonValue root_;
};

JsonValue parseWith(TreeBuilder& builder, std::string_view text) {
  if (!JsonScanner<TreeBuilder>(text, builder).scan()) {
    throw JsonError(JsonError::Kind::dataCorrupted, "", "The given data was not valid JSON.");
  }
  return builder.take();
}

}  // namespace

JsonValue JsonParser::parse(std::string_view text) {
  // The cast chooses between the two constructors, which a bare nullptr would leave ambiguous.
  // With both sinks null nothing is streamed, whatever the key.
  TreeBuilder builder({}, static_cast<const ElementSink*>(nullptr));
  return parseWith(builder, text);
}

JsonValue JsonParser::parse(std::string_view text, std::string_view streamedKey, const ElementSink& sink) {
  TreeBuilder builder(streamedKey, &sink);
  return parseWith(builder, text);
}

JsonValue JsonParser::parseStreamingMembers(std::string_view text, std::string_view streamedKey,
                                            const MemberSink& sink) {
  TreeBuilder builder(streamedKey, &sink);
  return parseWith(builder, text);
}

}  // namespace kestrova
