#pragma once

#include <memory>
#include <string>

#include "agent/files/LanContentRoute.h"
#include "agent/files/LanFileCreation.h"
#include "agent/files/LanFileDeletion.h"
#include "agent/files/LanFileMoves.h"
#include "agent/files/LanFileOrigins.h"
#include "agent/files/LanFileReplacement.h"
#include "agent/files/LanFileUploads.h"
#include "agent/files/LanFileWrites.h"
#include "agent/server/LanRouteHandlers.h"

namespace kestrova {

// The legacy file routes as the route table reaches them. The content route is served, and the
// upload status, chunk, replace and replace-commit routes when uploads and a replacement are
// given, and the create, move and delete routes when their handlers are given; a route without its
// handler answers 404 "not found\n", as before any file route existed. The shared mapping and write
// steps are reachable for the handlers through origins() and writes().
//
// Each request runs on a thread of its own as one let into the served roots it works in
// (ServedRequestRunner): the origin mapping lets it into an item's root before any look at that
// root's disk, and a root that refuses it, or stops answering while it works there (a call on its
// disk stood still past the patience), is answered at once 503 "index unavailable", the request
// left to end on its thread when the disk answers.
class LanFileRoutes final : public LanFileRouteHandler {
 public:
  // The create, move and delete handlers; a missing one answers 404 "not found\n".
  struct ItemChanges {
    std::shared_ptr<LanFileCreation> creation;
    std::shared_ptr<LanFileMoves> moves;
    std::shared_ptr<LanFileDeletion> deletion;
  };

  LanFileRoutes(std::shared_ptr<LanFileOrigins> origins, std::shared_ptr<LanContentRoute> content,
                std::shared_ptr<LanFileWrites> writes, std::shared_ptr<LanFileUploads> uploads = nullptr,
                std::shared_ptr<LanFileReplacement> replacement = nullptr, ItemChanges itemChanges = {});

  HTTPResponse uploadStatusResponse(const std::string& uploadID, HTTPRequest& request) override;
  HTTPResponse contentResponse(const std::string& itemID, HTTPRequest& request) override;
  HTTPResponse receiveUploadChunkResponse(const std::string& uploadID, HTTPRequest& request) override;
  HTTPResponse replaceContentResponse(const std::string& itemID, HTTPRequest& request) override;
  HTTPResponse commitReplaceUploadResponse(const std::string& itemID, const std::string& uploadID,
                                           HTTPRequest& request) override;
  HTTPResponse commitCreateUploadResponse(const LanCreateUploadPath& path, const std::string& uploadID,
                                          HTTPRequest& request) override;
  HTTPResponse createItemResponse(const LanCreatePath& path, HTTPRequest& request) override;
  HTTPResponse moveItemResponse(const std::string& itemID, HTTPRequest& request) override;
  HTTPResponse deleteItemResponse(const std::string& itemID, HTTPRequest& request) override;

  LanFileOrigins& origins() { return *origins_; }
  LanFileWrites& writes() { return *writes_; }

 private:
  const std::shared_ptr<LanFileOrigins> origins_;
  const std::shared_ptr<LanContentRoute> content_;
  const std::shared_ptr<LanFileWrites> writes_;
  const std::shared_ptr<LanFileUploads> uploads_;
  const std::shared_ptr<LanFileReplacement> replacement_;
  const ItemChanges itemChanges_;
};

}  // namespace kestrova
