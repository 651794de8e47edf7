// The server's TLS context, made the same way at start and on each SIGHUP.
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tekervo::server {

std::shared_ptr<boost::asio::ssl::context> LoadTls(const std::string& cert, const std::string& key,
                                                   std::string& error) {
  namespace ssl = boost::asio::ssl;
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
  if (!ec && SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1)
    ec = boost::system::error_code(int(ERR_get_error()), boost::asio::error::get_ssl_category());
  if (ec) {
    error = "cannot make a TLS context: " + ec.message();
    return nullptr;
  }
  // An idle connection, as most peers are between steps, keeps no buffers of OpenSSL's.
  SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  // A key with a passphrase would have OpenSSL ask on the terminal, which a service never sees.
  tls->set_password_callback([](size_t, ssl::context::password_purpose) { return std::string(); });
  tls->use_certificate_chain_file(cert, ec);
  if (ec) {
    error = "cannot read the certificate " + cert + ": " + ec.message();
    return nullptr;
  }
  tls->use_private_key_file(key, ssl::context::pem, ec);
  if (ec) {
    error = "cannot use the key " + key + " with the certificate " + cert + ": " + ec.message();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    error = "the key " + key + " is not the certificate " + cert + "'s";
    return nullptr;
  }
  return tls;
}

}  // namespace tekervo::server
