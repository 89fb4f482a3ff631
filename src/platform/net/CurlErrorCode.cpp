/*
 * Sorts libcurl results into the coarser URL-loading codes with one stateless switch, so several
 * curl codes may share an answer.
 */
#include "platform/net/CurlErrorCode.h"

namespace kestrova {

URLErrorCode urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLErrorCode::cannotFindHost;
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    // These failures all concern the exchange of data rather than finding or reaching the host.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return URLErrorCode::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return URLErrorCode::cannotParseResponse;
    case CURLE_BAD_CONTENT_ENCODING: return URLErrorCode::cannotDecodeContentData;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE: return URLErrorCode::secureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK: return URLErrorCode::cancelled;
    // CURLE_OK and CURLE_WRITE_ERROR also end up here, so callers test for success and for their
    // own body limit before asking.
    default: return URLErrorCode::unknown;
  }
}

}  // namespace kestrova
