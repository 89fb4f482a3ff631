#pragma once

#include <string_view>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// What a reader reports, in document order. Element names arrive as local names: the namespace is
// dropped, so "s:Body" and "Body" in any namespace both read as "Body". Character data may come in
// several pieces for one run of text.
class XMLEventHandler {
 public:
  virtual ~XMLEventHandler() = default;
  virtual void startElement(std::string_view localName) = 0;
  virtual void characters(std::string_view text) = 0;
  virtual void endElement(std::string_view localName) = 0;
};

// An event-driven XML reader (expat) with namespace processing, for documents from untrusted
// peers: a document type declaration is refused outright, so no entity is ever declared, expanded
// or fetched from outside. Reading stops at the first error or refusal; the events delivered until
// then stand.
class XMLEventReader {
 public:
  // True when the whole document was well-formed and had no document type declaration.
  static bool read(ByteView document, XMLEventHandler& handler);
};

}  // namespace kestrova
