/*
 * Feeds a document held in memory to expat and passes its start, end and text callbacks on to the
 * caller's handler. A ReaderState, given to expat as user data, links the C callbacks with that
 * handler and carries the refusal of a document type back to read().
 */
#include "platform/xml/XMLEventReader.h"

#include <expat.h>

#include <limits>
#include <memory>

namespace kestrova {

namespace {

// Expat joins a namespace URI and a local name with this byte; it cannot occur in either.
constexpr char kNamespaceSeparator = '\x01';

// Cuts after the last separator; a name in no namespace has none and passes whole. The view points
// into expat's memory, so a handler that keeps the name must copy it.
std::string_view localPart(const XML_Char* name) {
  std::string_view qualified(name);
  const auto separator = qualified.rfind(kNamespaceSeparator);
  return separator == std::string_view::npos ? qualified : qualified.substr(separator + 1);
}

struct ReaderState {
  XML_Parser parser = nullptr;
  XMLEventHandler* handler = nullptr;
  bool refused = false;
};

ReaderState& stateOf(void* userData) { return *static_cast<ReaderState*>(userData); }

void onStart(void* userData, const XML_Char* name, const XML_Char**) {
  stateOf(userData).handler->startElement(localPart(name));
}

void onEnd(void* userData, const XML_Char* name) { stateOf(userData).handler->endElement(localPart(name)); }

void onCharacters(void* userData, const XML_Char* text, int length) {
  stateOf(userData).handler->characters(std::string_view(text, static_cast<std::size_t>(length)));
}

// A stop that cannot be resumed makes the running XML_Parse report an error, so read() returns
// false.
void onDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& state = stateOf(userData);
  state.refused = true;
  XML_StopParser(state.parser, XML_FALSE);
}

// Never reached while document types are refused; kept so that no entity can ever be loaded.
int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

}  // namespace

bool XMLEventReader::read(ByteView document, XMLEventHandler& handler) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return false;
  // May live on the stack, because expat calls back only from within XML_Parse.
  ReaderState state{parser.get(), &handler, false};
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onCharacters);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  const auto* bytes = reinterpret_cast<const char*>(document.data());
  std::size_t remaining = document.size();
  // XML_Parse takes its length as an int, so larger documents go in pieces.
  constexpr std::size_t chunk = std::numeric_limits<int>::max() / 2;
  // Leaves at most one chunk for the closing call, which must run even with nothing left: it tells
  // expat that the document has ended, and an empty document fails there.
  while (remaining > chunk) {
    if (XML_Parse(parser.get(), bytes, static_cast<int>(chunk), XML_FALSE) != XML_STATUS_OK) return false;
    bytes += chunk;
    remaining -= chunk;
  }
  return XML_Parse(parser.get(), bytes, static_cast<int>(remaining), XML_TRUE) == XML_STATUS_OK && !state.refused;
}

}  // namespace kestrova
