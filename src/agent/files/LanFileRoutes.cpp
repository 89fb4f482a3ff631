#include "agent/files/LanFileRoutes.h"

#include <stdexcept>

namespace kestrova {
namespace {

HTTPResponse notServed() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

}  // namespace

LanFileRoutes::LanFileRoutes(std::shared_ptr<LanFileOrigins> origins, std::shared_ptr<LanContentRoute> content,
                             std::shared_ptr<LanFileWrites> writes)
    : origins_(std::move(origins)), content_(std::move(content)), writes_(std::move(writes)) {
  if (!origins_ || !content_ || !writes_) throw std::invalid_argument("the file routes need all three parts");
}

HTTPResponse LanFileRoutes::contentResponse(const std::string& itemID, HTTPRequest& request) {
  // The path parser never hands over an empty identifier.
  return content_->contentResponse(ItemID(itemID), request);
}

HTTPResponse LanFileRoutes::uploadStatusResponse(const std::string&, HTTPRequest&) { return notServed(); }
HTTPResponse LanFileRoutes::receiveUploadChunkResponse(const std::string&, HTTPRequest&) { return notServed(); }
HTTPResponse LanFileRoutes::replaceContentResponse(const std::string&, HTTPRequest&) { return notServed(); }
HTTPResponse LanFileRoutes::commitReplaceUploadResponse(const std::string&, const std::string&, HTTPRequest&) {
  return notServed();
}
HTTPResponse LanFileRoutes::commitCreateUploadResponse(const LanCreateUploadPath&, const std::string&, HTTPRequest&) {
  return notServed();
}
HTTPResponse LanFileRoutes::createItemResponse(const LanCreatePath&, HTTPRequest&) { return notServed(); }
HTTPResponse LanFileRoutes::moveItemResponse(const std::string&, HTTPRequest&) { return notServed(); }
HTTPResponse LanFileRoutes::deleteItemResponse(const std::string&, HTTPRequest&) { return notServed(); }

}  // namespace kestrova
