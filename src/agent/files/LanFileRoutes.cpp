#include "agent/files/LanFileRoutes.h"

#include <stdexcept>
#include <utility>

#include "platform/files/ServedRequestAdmission.h"

namespace kestrova {
namespace {

HTTPResponse notServed() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

// Answers one request as a request let into the served roots it works in (ServedRequestAdmission):
// each root lets it in where the origin mapping first names that root, and counts it until the
// answer, a file body sent after this returns included, is written.
template <class Route>
HTTPResponse admitted(Route&& route) {
  const ServedRequestAdmission admission;
  HTTPResponse response = std::forward<Route>(route)();
  response.heldUntilWritten = admission.holds();
  return response;
}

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
  return admitted([&] { return content_->contentResponse(ItemID(itemID), request); });
}

HTTPResponse LanFileRoutes::uploadStatusResponse(const std::string& uploadID, HTTPRequest& request) {
  return uploads_ ? admitted([&] { return uploads_->uploadStatusResponse(uploadID, request); }) : notServed();
}
HTTPResponse LanFileRoutes::receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) {
  return uploads_ ? admitted([&] { return uploads_->receiveUploadChunkResponse(uploadID, request); }) : notServed();
}
HTTPResponse LanFileRoutes::replaceContentResponse(const std::string& itemID, HTTPRequest& request) {
  if (!replacement_) return notServed();
  return admitted([&] { return replacement_->replaceContentResponse(ItemID(itemID), request); });
}
HTTPResponse LanFileRoutes::commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                                        HTTPRequest& request) {
  if (!replacement_) return notServed();
  return admitted([&] { return replacement_->commitReplaceUploadResponse(ItemID(itemID), uploadID, request); });
}
HTTPResponse LanFileRoutes::commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                                       HTTPRequest& request) {
  if (!itemChanges_.creation) return notServed();
  return admitted([&] { return itemChanges_.creation->commitCreateUploadResponse(path, uploadID, request); });
}
HTTPResponse LanFileRoutes::createItemResponse(const LanCreatePath& path, HTTPRequest& request) {
  if (!itemChanges_.creation) return notServed();
  return admitted([&] { return itemChanges_.creation->createItemResponse(path, request); });
}
HTTPResponse LanFileRoutes::moveItemResponse(const std::string& itemID, HTTPRequest& request) {
  if (!itemChanges_.moves) return notServed();
  return admitted([&] { return itemChanges_.moves->moveItemResponse(itemID, request); });
}
HTTPResponse LanFileRoutes::deleteItemResponse(const std::string& itemID, HTTPRequest& request) {
  if (!itemChanges_.deletion) return notServed();
  return admitted([&] { return itemChanges_.deletion->deleteItemResponse(itemID, request); });
}

}  // namespace kestrova
