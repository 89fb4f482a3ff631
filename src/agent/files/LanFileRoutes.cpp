#include "agent/files/LanFileRoutes.h"

#include <stdexcept>

namespace kestrova {
namespace {

HTTPResponse notServed() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

}  // namespace

LanFileRoutes::LanFileRoutes(std::shared_ptr<LanFileOrigins> origins, std::shared_ptr<LanContentRoute> content,
                             std::shared_ptr<LanFileWrites> writes, std::shared_ptr<LanFileUploads> uploads,
                             std::shared_ptr<LanFileReplacement> replacement, ItemChanges itemChanges)
    : origins_(std::move(origins)),
      content_(std::move(content)),
      writes_(std::move(writes)),
      uploads_(std::move(uploads)),
      replacement_(std::move(replacement)),
      itemChanges_(std::move(itemChanges)) {
  if (!origins_ || !content_ || !writes_) throw std::invalid_argument("the file routes need all three parts");
}

HTTPResponse LanFileRoutes::contentResponse(const std::string& itemID, HTTPRequest& request) {
  // The path parser never hands over an empty identifier.
  return content_->contentResponse(ItemID(itemID), request);
}

HTTPResponse LanFileRoutes::uploadStatusResponse(const std::string& uploadID, HTTPRequest& request) {
  return uploads_ ? uploads_->uploadStatusResponse(uploadID, request) : notServed();
}
HTTPResponse LanFileRoutes::receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) {
  return uploads_ ? uploads_->receiveUploadChunkResponse(uploadID, request) : notServed();
}
HTTPResponse LanFileRoutes::replaceContentResponse(const std::string& itemID, HTTPRequest& request) {
  return replacement_ ? replacement_->replaceContentResponse(ItemID(itemID), request) : notServed();
}
HTTPResponse LanFileRoutes::commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                                        HTTPRequest& request) {
  return replacement_ ? replacement_->commitReplaceUploadResponse(ItemID(itemID), uploadID, request) : notServed();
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
