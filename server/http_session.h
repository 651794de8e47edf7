// An HTTP connection: its TLS handshake, its requests read and its answers written; what each
// answer is, is the routes' (http.h). A request for /room becomes a peer.
#pragma once

#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "addresses.h"
#include "connection.h"
#include "http.h"
#include "stream.h"

namespace tekervo::server {

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Connection {
 public:
  // `slot` counts a direct client's connection; a trusted proxy's requests name their client.
  HttpSession(tcp::socket socket, HttpContext& context, Slot slot, std::string proxy);
  ~HttpSession() override;

  // Over TLS, the handshake first, within the time a request has.
  void Start();

  void Stop() override { Kill(); }
  void Kill() override;

 private:
  void Read();
  void Unshaken(beast::error_code ec);
  void PlainOnTls();
  void Answer(Request request);
  void BecomePeer(Request request, std::string from);
  void Unread(beast::error_code ec);
  std::string Key(const Request* request) const;
  Served Facts();
  void Write(Reply reply);

  Stream stream_;
  HttpContext& context_;
  Slot slot_;
  const std::string proxy_;  // the trusted proxy this connection comes from, if it does
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Reply reply_;  // the answer being written
};

}  // namespace tekervo::server
