// The page made ready once at start: its policy found, its gzip made, its ETags computed.
#include "page.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>

namespace tekervo::server {

namespace {

// Exactly as web/make_page.js writes it.
constexpr std::string_view kPolicyMeta = R"(<meta http-equiv="Content-Security-Policy" content=")";
// What a <meta> policy cannot say.
constexpr std::string_view kHeaderOnly = "; frame-ancestors 'none'";

std::optional<std::string> Gzip(const std::string& text) {
  // zlib counts its buffers in uInt; stopping at half its range leaves room for an output bound
  // somewhat larger than the input.
  if (text.size() > UINT_MAX / 2) return std::nullopt;
  z_stream z{};
  // 16 over the window bits: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  // deflateBound covers the worst case, so the single Z_FINISH call below can complete the stream;
  // the string is then cut to what was written.
  std::string out(deflateBound(&z, uLong(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = uInt(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const int result = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

// FNV-1a: the tag only has to change when the bytes do.
std::string Tag(std::string_view bytes, std::string_view suffix) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : bytes) h = (h ^ uint8_t(c)) * 1099511628211ull;
  // Sixteen zero-padded hex digits and the terminator.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "\"" + std::string(hex) + "-" + std::to_string(bytes.size()) + std::string(suffix) + "\"";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7f may have,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Calls `each` with the trimmed text between commas. Empty elements in the middle are passed on,
// so callers must cope with them: "gzip,,br" gives three. An empty list gives none, and neither
// does the end after a trailing comma.
template <typename Each>
void Elements(std::string_view list, Each each) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    each(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// A coding's weight: 1 unless a q parameter says otherwise; a q that is no number counts as 0.
double Weight(std::string_view parameters) {
  double q = 1;
  while (!parameters.empty()) {
    const size_t semicolon = parameters.find(';');
    const std::string_view p = Trim(parameters.substr(0, semicolon));
    if (p.size() >= 2 && SameLetters(p.substr(0, 2), "q=")) {
      const std::string_view v = p.substr(2);
      // from_chars would also read "inf", "nan", a minus sign or an exponent; allowing only digits
      // and dots keeps these out.
      const bool digits =
          !v.empty() && v.find_first_not_of("0123456789.") == std::string_view::npos;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
      // A failed from_chars leaves q as it was, so the zero has to be set here. "q=0.5" gives 0.5,
      // while "q=1.5", "q=" and "q=1e0" give 0.
      if (!digits || ec != std::errc() || end != v.data() + v.size() || q > 1) q = 0;
    }
    if (semicolon == std::string_view::npos) break;
    parameters.remove_prefix(semicolon + 1);
  }
  return q;
}

}  // namespace

std::optional<Page> MakePage(std::string html, std::string& error) {
  Page page;
  const size_t at = html.find(kPolicyMeta);
  // npos is carried through both steps, so the one check of `to` covers a missing tag as well as a
  // missing closing quote.
  const size_t from = at == std::string::npos ? at : at + kPolicyMeta.size();
  const size_t to = from == std::string::npos ? from : html.find('"', from);
  if (to == std::string::npos) {
    error = "has no Content-Security-Policy (make web writes it into the page)";
    return std::nullopt;
  }
  page.policy = html.substr(from, to - from);
  // It goes into a header as it is: printable, nothing an HTML attribute would have escaped.
  const bool plain = std::all_of(page.policy.begin(), page.policy.end(),
                                 [](char c) { return c >= 0x20 && c <= 0x7e && c != '&'; });
  if (!plain || page.policy.find("script-src") == std::string::npos) {
    error = "has a Content-Security-Policy the server cannot send: '" + page.policy + "'";
    return std::nullopt;
  }
  page.policy += kHeaderOnly;
  const auto gzip = Gzip(html);
  if (!gzip) {
    error = "cannot be compressed";
    return std::nullopt;
  }
  // Otherwise gzip and its tag stay empty, which ServePage takes as the sign to send the identity
  // bytes whatever the browser accepts.
  if (gzip->size() < html.size()) {
    page.gzip = *gzip;
    page.gzipTag = Tag(page.gzip, "-gzip");
  }
  // The tag must be computed before the next line moves html away.
  page.identityTag = Tag(html, "");
  page.identity = std::move(html);
  return page;
}

bool AcceptsGzip(std::string_view accepted) {
  // Unset means not mentioned, which differs from a weight of 0: "gzip;q=0, *" refuses gzip
  // although "*" is welcome, "*;q=0.5" accepts it, and "br" or an empty header does not. If both
  // gzip and x-gzip appear, the higher weight counts.
  std::optional<double> gzip, any;
  Elements(accepted, [&](std::string_view element) {
    const size_t semicolon = element.find(';');
    const std::string_view coding = Trim(element.substr(0, semicolon));
    const double q =
        semicolon == std::string_view::npos ? 1 : Weight(element.substr(semicolon + 1));
    if (SameLetters(coding, "gzip") || SameLetters(coding, "x-gzip"))
      gzip = std::max(gzip.value_or(0), q);
    else if (coding == "*")
      any = q;
  });
  // An explicit gzip decides; otherwise "*" speaks for it.
  if (gzip) return *gzip > 0;
  return any && *any > 0;
}

bool TagListed(std::string_view list, std::string_view tag) {
  if (Trim(list) == "*") return true;
  bool listed = false;
  Elements(list, [&](std::string_view element) {
    // Dropping the weak mark is what makes the comparison weak. The rest must match exactly,
    // quotes and any "-gzip" suffix included, so a copy of one coding does not validate the other.
    if (element.starts_with("W/")) element.remove_prefix(2);
    listed = listed || element == tag;
  });
  return listed;
}

}  // namespace tekervo::server
