#include "proxy/base/redact.h"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::array<std::string_view, 4> kSecretKeys = {"t", "token", "access_token", "code"};

bool IsSecretKey(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (key == k) return true;
  }
  return false;
}

// The query with the secret keys' values masked (every value, with
// `every_value`: a log line keeps a parameter's name, never what the user
// typed or was handed); `query` excludes the "?".
std::string RedactQuery(std::string_view query, bool every_value) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && (every_value || IsSecretKey(pair.substr(0, eq)))) {
      out.append(pair.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL inside free text ends: white space, quotes, angle brackets
// and the characters that close a bracket around it never belong to one
// the program logs.
bool EndsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`' || c == ')' || c == ']' || c == '}';
}

// The user information, and the query values RedactQuery masks.
std::string RedactURLWith(std::string_view url, bool every_value) {
  std::string out;
  size_t rest = 0;
  // The authority follows "//" (after the scheme, or at the start of a
  // reference) and runs to the first "/", "?" or "#".
  const size_t slashes = url.find("//");
  const size_t first_delim = url.find_first_of("/?#");
  if (slashes != std::string_view::npos && slashes == first_delim) {
    const size_t host_start = slashes + 2;
    const size_t host_end = url.find_first_of("/?#", host_start);
    std::string_view authority =
        url.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos
                                                                  : host_end - host_start);
    out.append(url.substr(0, host_start));
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = host_end == std::string_view::npos ? url.size() : host_end;
  }
  const size_t q = url.find('?', rest);
  if (q == std::string_view::npos) {
    out.append(url.substr(rest));
    return out;
  }
  const size_t hash = url.find('#', q);
  out.append(url.substr(rest, q + 1 - rest));
  out.append(RedactQuery(
      url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1),
      every_value));
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) { return RedactURLWith(url, false); }

std::string RedactURLsInText(std::string_view text) {
  // A request target on its own ("/session/x?t=..."), as a server logs it.
  if (text.starts_with('/') && !text.starts_with("//") &&
      text.find_first_of(" \t\n") == std::string_view::npos) {
    return text.find('?') == std::string_view::npos ? std::string(text) : RedactURLWith(text, true);
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::string(text);
  std::string out;
  size_t copied = 0;
  while (sep != std::string_view::npos) {
    size_t start = sep;
    while (start > copied && IsSchemeChar(text[start - 1])) --start;
    // A scheme starts with a letter.
    while (start < sep && !((text[start] >= 'a' && text[start] <= 'z') ||
                            (text[start] >= 'A' && text[start] <= 'Z'))) {
      ++start;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    if (start == sep) {
      // "://" without a scheme before it: not a URL.
      out.append(text.substr(copied, end - copied));
    } else {
      out.append(text.substr(copied, start - copied));
      out.append(RedactURLWith(text.substr(start, end - start), true));
    }
    copied = end;
    sep = text.find("://", end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qv
