#pragma once

#include <curl/curl.h>

#include "platform/net/URLError.h"

namespace kestrova {

// The URL-loading code a libcurl failure is classified as; shared by the HTTP clients of this folder.
URLErrorCode urlErrorCode(CURLcode code);

}  // namespace kestrova
