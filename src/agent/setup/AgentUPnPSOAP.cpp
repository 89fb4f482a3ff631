// The port mapper's wire forms: reading SSDP answers and writing and sending SOAP requests.
#include <algorithm>
#include <cctype>

#include "agent/setup/AgentUPnPPortMapper.h"
#include "agent/setup/AgentUPnPXML.h"
#include "platform/net/URLComponents.h"

namespace kestrova {

namespace {

// Returns a view into the caller's text without copying, so the result is valid only as long as
// that text.
std::string_view trimmedSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowercasedField(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The five predefined entities; "&" first so that no reference is escaped twice.
std::string xmlEscaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::optional<std::string> AgentUPnPPortMapper::ssdpLocation(std::string_view answer) {
  std::vector<std::string_view> lines;
  // Splits at CRLF only; a lone line feed stays inside its line. The rest after the last CRLF is
  // kept as a line too, so an answer cut off without a final line break still gives its last
  // header.
  for (std::size_t start = 0;;) {
    const auto end = answer.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(answer.substr(start));
      break;
    }
    lines.push_back(answer.substr(start, end - start));
    start = end + 2;
  }
  // The first line is the status line and is never searched for headers, so at least two lines are
  // needed.
  if (lines.size() < 2) return std::nullopt;
  for (std::size_t index = 1; index < lines.size(); ++index) {
    const auto colon = lines[index].find(':');
    if (colon == std::string_view::npos) continue;
    if (lowercasedField(trimmedSpacesAndTabs(lines[index].substr(0, colon))) != "location") continue;
    const std::string value(trimmedSpacesAndTabs(lines[index].substr(colon + 1)));
    const auto parts = URLComponents::parse(value);
    // The first LOCATION header decides. If it is unusable, the answer gives none, and later ones
    // aren't tried.
    if (!parts) return std::nullopt;
    const auto scheme = lowercasedField(parts->scheme);
    if ((scheme != "http" && scheme != "https") || !parts->host || parts->host->empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Arguments are written in the order given, which matters because some routers insist on the order
// of the service definition. The action and argument names go in unescaped and must already be
// valid XML names.
Bytes AgentUPnPPortMapper::soapEnvelope(const std::string& serviceType, const std::string& action,
                                        const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string text =
      "<?xml version=\"1.0\"?>"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  text += "<u:" + action + " xmlns:u=\"" + xmlEscaped(serviceType) + "\">";
  for (const auto& [name, value] : arguments) text += "<" + name + ">" + xmlEscaped(value) + "</" + name + ">";
  text += "</u:" + action + "></s:Body></s:Envelope>";
  return Bytes(text.begin(), text.end());
}

AgentUPnPSOAPResult AgentUPnPPortMapper::soap(const Service& service, const std::string& action,
                                              const std::vector<std::pair<std::string, std::string>>& arguments) {
  // The SOAPAction value includes its own double quotes and repeats the service type exactly as
  // the description gave it, matching the namespace in the body.
  const std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", "text/xml; charset=\"utf-8\""},
      {"SOAPAction", "\"" + service.serviceType + "#" + action + "\""},
  };
  const auto answer = network_->request(service.controlURL, "POST", headers,
                                        soapEnvelope(service.serviceType, action, arguments),
                                        configuration_.requestTimeout);
  AgentUPnPSOAPResult result;
  // The status decides success alone. The body is read either way, since a refusal carries its
  // errorCode and errorDescription there.
  result.succeeded = answer.status >= 200 && answer.status <= 299;
  for (auto& leaf : AgentUPnPXML::Collector::collect(answer.body).leaves) {
    if (leaf.name.starts_with("New") || leaf.name == "errorCode" || leaf.name == "errorDescription") {
      // Assigning through the index lets a later leaf of the same name overwrite an earlier one,
      // where emplace would keep the first.
      result.values[leaf.name] = std::move(leaf.text);
    }
  }
  return result;
}

}  // namespace kestrova
