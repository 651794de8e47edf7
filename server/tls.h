// The server's TLS: a context made from the certificate and key files, at start and again on
// SIGHUP, so that a renewed certificate needs no restart.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace tekervo::server {

// TLS 1.2 and later, without compression, OpenSSL's own ciphers; null with one line in `error`
// when the files cannot be read or do not belong together.
std::shared_ptr<boost::asio::ssl::context> LoadTls(const std::string& cert, const std::string& key,
                                                   std::string& error);

}  // namespace tekervo::server
