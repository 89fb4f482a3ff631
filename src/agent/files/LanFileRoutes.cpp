#include "agent/files/LanFileRoutes.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "agent/server/HTTPBodyReader.h"
#include "agent/server/LanFileAPIServerRouteError.h"
#include "platform/files/ServedRequestRunner.h"

namespace kestrova {
namespace {

HTTPResponse notServed() { return HTTPResponse::text(404, "Not Found", "not found\n"); }

// Answers one request on a thread of its own as a request let into the served roots it works in
// (ServedRequestRunner): each root lets it in where the origin mapping first names that root, and
// while a root it works in does not answer, it is answered at once 503 "index unavailable" and
// left to end on its thread. `route` gets the request as its own copy, since it may outlive this
// call, unread streamed bytes included; the caller's stays whole, since the answer is signed over
// it once the route is done.
HTTPResponse admitted(HTTPRequest& request, std::function<HTTPResponse(HTTPRequest&)> route) {
  auto owned = std::make_shared<HTTPRequest>(request);
  auto answer = ServedRequestRunner().run<HTTPResponse>(
      [owned, route = std::move(route)] { return route(*owned); },
      [owned] {
        if (owned->bodyReader) owned->bodyReader->detach();
      });
  if (!answer) throw LanFileAPIServerRouteError::serviceUnavailable("index unavailable");
  return std::move(*answer);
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
  return admitted(request, [content = content_, itemID](HTTPRequest& owned) {
    return content->contentResponse(ItemID(itemID), owned);
  });
}

HTTPResponse LanFileRoutes::uploadStatusResponse(const std::string& uploadID, HTTPRequest& request) {
  if (!uploads_) return notServed();
  return admitted(request, [uploads = uploads_, uploadID](HTTPRequest& owned) {
    return uploads->uploadStatusResponse(uploadID, owned);
  });
}
HTTPResponse LanFileRoutes::receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) {
  if (!uploads_) return notServed();
  return admitted(request, [uploads = uploads_, uploadID](HTTPRequest& owned) {
    return uploads->receiveUploadChunkResponse(uploadID, owned);
  });
}
HTTPResponse LanFileRoutes::replaceContentResponse(const std::string& itemID, HTTPRequest& request) {
  if (!replacement_) return notServed();
  return admitted(request, [replacement = replacement_, itemID](HTTPRequest& owned) {
    return replacement->replaceContentResponse(ItemID(itemID), owned);
  });
}
HTTPResponse LanFileRoutes::commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                                        HTTPRequest& request) {
  if (!replacement_) return notServed();
  return admitted(request, [replacement = replacement_, itemID, uploadID](HTTPRequest& owned) {
    return replacement->commitReplaceUploadResponse(ItemID(itemID), uploadID, owned);
  });
}
HTTPResponse LanFileRoutes::commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                                       HTTPRequest& request) {
  if (!itemChanges_.creation) return notServed();
  return admitted(request, [creation = itemChanges_.creation, path, uploadID](HTTPRequest& owned) {
    return creation->commitCreateUploadResponse(path, uploadID, owned);
  });
}
HTTPResponse LanFileRoutes::createItemResponse(const LanCreatePath& path, HTTPRequest& request) {
  if (!itemChanges_.creation) return notServed();
  return admitted(request, [creation = itemChanges_.creation, path](HTTPRequest& owned) {
    return creation->createItemResponse(path, owned);
  });
}
HTTPResponse LanFileRoutes::moveItemResponse(const std::string& itemID, HTTPRequest& request) {
  if (!itemChanges_.moves) return notServed();
  return admitted(request, [moves = itemChanges_.moves, itemID](HTTPRequest& owned) {
    return moves->moveItemResponse(itemID, owned);
  });
}
HTTPResponse LanFileRoutes::deleteItemResponse(const std::string& itemID, HTTPRequest& request) {
  if (!itemChanges_.deletion) return notServed();
  return admitted(request, [deletion = itemChanges_.deletion, itemID](HTTPRequest& owned) {
    return deletion->deleteItemResponse(itemID, owned);
  });
}

}  // namespace kestrova
