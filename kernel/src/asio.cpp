// Asio is compiled once here (BOOST_ASIO_SEPARATE_COMPILATION) to keep every
// other translation unit lighter.
#include <boost/asio/impl/src.hpp>
