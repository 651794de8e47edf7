// The game's page as the server sends it: compressed once at start, with the validators that let
// a browser keep its copy and the Content-Security-Policy the page was made with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tekervo::server {

struct Page {
  std::string identity;
  std::string gzip;  // empty when compressing would not make it smaller
  // Strong ETags, quoted: each names its bytes, so the two never match each other.
  std::string identityTag;
  std::string gzipTag;
  // The page's own policy and what only a header can say.
  std::string policy;
};

// The page made ready to serve, or nullopt with `error` saying why it cannot be: it must carry
// the policy that web/make_page.js writes into it.
std::optional<Page> MakePage(std::string html, std::string& error);

// Whether a request's Accept-Encoding (every such header joined with commas) takes gzip.
bool AcceptsGzip(std::string_view accepted);
// Whether an If-None-Match (joined likewise) names `tag`, weakly compared, or is "*".
bool TagListed(std::string_view list, std::string_view tag);

}  // namespace tekervo::server
