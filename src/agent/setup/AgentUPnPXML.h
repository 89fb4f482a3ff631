#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/encoding/Bytes.h"
#include "platform/xml/XMLEventReader.h"

namespace kestrova {

// Reading a router's XML (device descriptions and SOAP answers) into what the port mapper needs.
namespace AgentUPnPXML {

// Gathers, from one document: every leaf element (no child elements) with its trimmed text, and
// for every outermost "service" element the leaves directly inside it. Names are local names. A
// document that fails to parse keeps what was gathered before the failure.
class Collector final : public XMLEventHandler {
 public:
  struct Leaf {
    std::string name;
    std::string text;

    friend bool operator==(const Leaf&, const Leaf&) = default;
  };

  // A new collector over `document`.
  static Collector collect(ByteView document);

  std::vector<Leaf> leaves;                              // document order
  std::vector<std::map<std::string, std::string>> services;  // document order

  // The text after the last colon (empty ones dropped); the name itself when nothing is left.
  static std::string localName(std::string_view qualifiedName);

  void startElement(std::string_view name) override;
  void characters(std::string_view text) override;
  void endElement(std::string_view name) override;

 private:
  struct OpenElement {
    std::string name;
    std::string text;  // joined before it is trimmed
    bool hasChildren = false;
  };

  std::vector<OpenElement> stack_;
  std::optional<std::size_t> serviceDepth_;
  std::map<std::string, std::string> currentService_;
};

}  // namespace AgentUPnPXML

}  // namespace kestrova
