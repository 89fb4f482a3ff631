#include "agent/files/LanFileRoutes.h"

#include <stdexcept>

namespace kestrova {
namespace {

HTTPResponse notServed() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

}  // namespace

LanFileRoutes::LanFileRoutes(std::shared_ptr<LanFileOrigins> origins, std::shared_ptr<LanContentRoute> content,
                             std::shared_ptr<LanFileWrites> writes, ItemChanges itemChanges)
    : origins_(std::move(origins)),
      content_(std::move(content)),
      writes_(std::move(writes)),
      itemChanges_(std::move(itemChanges)) {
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
HTTPResponse LanFileRoutes::commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                                       HTTPRequest& request) {
  return itemChanges_.creation ? itemChanges_.creation->commitCreateUploadResponse(path, uploadID, request) : notServed();
}
HTTPResponse LanFileRoutes::createItemResponse(const LanCreatePath& path, HTTPRequest& request) {
  return itemChanges_.creation ? itemChanges_.creation->createItemResponse(path, request) : notServed();
}
HTTPResponse LanFileRoutes::moveItemResponse(const std::string& itemID, HTTPRequest& request) {
  return itemChanges_.moves ? itemChanges_.moves->moveItemResponse(itemID, request) : notServed();
}
HTTPResponse LanFileRoutes::deleteItemResponse(const std::string& itemID, HTTPRequest& request) {
  return itemChanges_.deletion ? itemChanges_.deletion->deleteItemResponse(itemID, request) : notServed();
}

}  // namespace kestrova
