// Beast's compiled part (the HTTP parser, the WebSocket handshake's helpers, zlib), built once for
// the stand-in: the target defines BOOST_BEAST_SEPARATE_COMPILATION, so the other files only declare it.
#include <boost/beast/src.hpp>
