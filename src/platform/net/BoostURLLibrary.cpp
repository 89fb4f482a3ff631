// Boost.URL is built into the platform library from its own sources rather than linked as a
// separate library: Debian ships its headers in libboost1.81-dev without the compiled part.
#include <boost/url/src.hpp>
