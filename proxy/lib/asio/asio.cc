// The compiled parts of Boost.Asio, its TLS layer and Boost.Beast, built once
// here instead of in every file that includes their headers. Each target that
// includes those headers links qv_asio, which gives it the definitions that
// make the headers declare, not define, these parts.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
