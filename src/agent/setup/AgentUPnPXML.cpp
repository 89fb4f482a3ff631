/*
 * Turns the parser's start, text and end events into a flat list of leaves and one map per
 * service. A stack of open elements carries the state: text gathers in the top entry, and an
 * element is judged a leaf only when it closes, since a child may still come until then.
 */
#include "agent/setup/AgentUPnPXML.h"

namespace kestrova::AgentUPnPXML {

namespace {

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && isXMLSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXMLSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Collector Collector::collect(ByteView document) {
  Collector collector;
  (void)XMLEventReader::read(document, collector);
  return collector;
}

std::string Collector::localName(std::string_view qualifiedName) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= qualifiedName.size()) {
    const auto colon = qualifiedName.find(':', start);
    const auto end = colon == std::string_view::npos ? qualifiedName.size() : colon;
    if (end > start) last = qualifiedName.substr(start, end - start);
    if (colon == std::string_view::npos) break;
    // "s:Body" gives "Body", "a:" gives "a", and ":" stays ":".
    start = colon + 1;
  }
  return last.empty() ? std::string(qualifiedName) : std::string(last);
}

void Collector::startElement(std::string_view name) {
  if (!stack_.empty()) stack_.back().hasChildren = true;
  stack_.push_back(OpenElement{localName(name), {}, false});
  if (stack_.back().name == "service" && !serviceDepth_) {
    // The depth counts the service element itself. While it is set, a nested "service" starts no
    // map of its own.
    serviceDepth_ = stack_.size();
    currentService_.clear();
  }
}

void Collector::characters(std::string_view text) {
  if (!stack_.empty()) stack_.back().text.append(text);
}

void Collector::endElement(std::string_view) {
  if (stack_.empty()) return;
  OpenElement element = std::move(stack_.back());
  stack_.pop_back();
  if (!element.hasChildren) {
    std::string text = trimmed(element.text);
    // The element is already popped, so equal depths mean a direct child. A repeated name
    // overwrites the earlier text here, while `leaves` keeps both.
    if (serviceDepth_ && stack_.size() == *serviceDepth_) currentService_[element.name] = text;
    leaves.push_back(Leaf{element.name, std::move(text)});
  }
  if (serviceDepth_ && stack_.size() + 1 == *serviceDepth_ && element.name == "service") {
    services.push_back(std::move(currentService_));
    currentService_.clear();
    serviceDepth_.reset();
  }
}

}  // namespace kestrova::AgentUPnPXML
