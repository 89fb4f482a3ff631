// Asio's compiled part, built once for the stand-in: the target defines
// BOOST_ASIO_SEPARATE_COMPILATION, so the other files only declare it.
#include <boost/asio/impl/src.hpp>
