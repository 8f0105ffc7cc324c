#include "proxy/base/redact.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/held_secrets.h"

namespace qv {

namespace {

// The parameters of a query or fragment (without its "?" or "#") with the
// value of every "name=value" masked; a parameter without "=" ("#section")
// is no value and stays.
std::string RedactParameterValues(std::string_view params) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t amp = params.find('&', start);
    std::string_view pair =
        params.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out.append(pair.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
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
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    rest = host_end == std::string_view::npos ? url.size() : host_end;
  }
  const size_t hash = url.find('#', rest);
  const size_t q = url.find('?', rest);
  if (q != std::string_view::npos && q < hash) {
    out.append(url.substr(rest, q + 1 - rest));
    out.append(RedactParameterValues(
        url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1)));
  } else {
    out.append(url.substr(rest, hash == std::string_view::npos ? hash : hash - rest));
  }
  if (hash != std::string_view::npos) {
    out.push_back('#');
    out.append(RedactParameterValues(url.substr(hash + 1)));
  }
  return MaskHeldSecrets(out);
}

bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kWords = {
      "pass",   "pwd",     "token",   "secret",      "credential",  "authorization",
      "apikey", "api_key", "api-key", "private_key", "private-key", "cookie"};
  const std::string lower = ToLowerASCII(name);
  return std::any_of(kWords.begin(), kWords.end(),
                     [&lower](std::string_view w) { return lower.find(w) != std::string::npos; });
}

namespace {

// Spans of the text to replace by the mask, [begin, end), and what is left
// of the scanning allowed for the text. Scans started at different places
// may cover the same characters again ("http:http:http:..."), so the
// work is bounded: a text that uses it up is masked wholesale instead.
struct Spans {
  std::vector<std::pair<size_t, size_t>> list;
  size_t budget;

  // One step more of scanning; false once the budget is spent.
  bool Step() {
    if (budget == 0) return false;
    --budget;
    return true;
  }
  void Add(size_t begin, size_t end) { list.emplace_back(begin, end); }
};

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsSchemeChar(char c) { return IsLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// The browser drops tabs and line breaks wherever they stand in a URL.
bool IsDropped(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Characters no URL in the program's texts holds: the quotes and brackets
// that enclose a URL in a message, and the control characters the browser
// would not keep. A blank is handled on its own (see QueryGoesOn).
bool EndsURL(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (IsDropped(c)) return false;
  return c == '"' || c == '<' || c == '>' || c == '`' || u < 0x20 || u == 0x7f;
}

// The schemes whose URLs the browser reads with an authority whatever the
// slashes after the colon.
bool IsWebScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// At a blank inside a query or fragment at `pos`: where the URL goes on,
// or npos where it ends. It goes on at the next "&" when the words up to it
// hold no "=", "?", "#" or character that ends a URL and a parameter name
// and "=" follow it (as in "?q=red shoes&token=..."); inside a parameter's
// name (`in_name`) also at the next word when that word goes on to "="
// ("?sort by=name").
size_t QueryGoesOn(std::string_view text, size_t pos, bool in_name, Spans& spans) {
  auto name_end = [&text, &spans](size_t from) {
    while (from < text.size() && spans.Step() && text[from] != '=' && text[from] != '&' &&
           text[from] != ' ' && text[from] != '?' && text[from] != '#' && !EndsURL(text[from])) {
      ++from;
    }
    return from;
  };
  size_t i = pos;
  while (i < text.size() && spans.Step() && text[i] == ' ') ++i;
  if (in_name) {
    const size_t end = name_end(i);
    if (end > i && end < text.size() && text[end] == '=') return i;
  }
  while (i < text.size() && spans.Step() && text[i] != '&') {
    const char c = text[i];
    if (c == '=' || c == '?' || c == '#' || EndsURL(c)) return std::string_view::npos;
    ++i;
  }
  if (i >= text.size()) return std::string_view::npos;
  const size_t end = name_end(i + 1);
  if (end == i + 1 || end >= text.size() || text[end] != '=') return std::string_view::npos;
  return i;
}

// The parameters from `pos` (just after "?" or "#"): every value is added to
// `spans`. `in_query` stops at "#", where the fragment takes over. Returns
// where the parameters end.
size_t ScanParameters(std::string_view text, size_t pos, bool in_query, Spans& spans) {
  const size_t n = text.size();
  bool in_value = false;
  size_t value_start = pos;
  auto end_value = [&](size_t at) {
    if (in_value && at > value_start) spans.Add(value_start, at);
    in_value = false;
  };
  while (pos < n && spans.Step()) {
    const char c = text[pos];
    if (EndsURL(c) || (in_query && c == '#')) break;
    if (c == ' ') {
      const size_t next = QueryGoesOn(text, pos, !in_value, spans);
      if (next == std::string_view::npos) break;
      // The blanks are part of whatever the URL is in at this point.
      pos = next;
      continue;
    }
    if (c == '&') {
      end_value(pos);
    } else if (c == '=' && !in_value) {
      in_value = true;
      value_start = pos + 1;
    }
    ++pos;
  }
  end_value(pos);
  return pos;
}

// A URL whose scheme ends with the colon at `colon`: its secrets go to
// `spans`. Nothing when the text there is no URL the browser would read.
void ScanURLAt(std::string_view text, size_t colon, Spans& spans) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", with any
  // dropped characters in between.
  size_t start = colon;
  while (start > 0 && (IsSchemeChar(text[start - 1]) || IsDropped(text[start - 1]))) --start;
  while (start < colon && !IsLetter(text[start])) ++start;
  std::string scheme;
  for (size_t i = start; i < colon; ++i) {
    if (!IsDropped(text[i])) scheme.push_back(Lower(text[i]));
  }
  if (scheme.empty()) return;
  const bool web = IsWebScheme(scheme);
  const size_t n = text.size();
  size_t pos = colon + 1;
  int slashes = 0;
  while (pos < n && spans.Step() &&
         (text[pos] == '/' || (web && text[pos] == '\\') || IsDropped(text[pos]))) {
    if (!IsDropped(text[pos])) ++slashes;
    ++pos;
  }
  // Other schemes have an authority only after "//" ("mailto:a@b" has none).
  if (!web && slashes < 2) return;
  // The authority runs to the first "/", "?" or "#" ("\" too in a web URL);
  // the user information ends at its last "@".
  const size_t authority = pos;
  size_t at = std::string_view::npos;
  while (pos < n && spans.Step()) {
    const char c = text[pos];
    if (c == '/' || c == '?' || c == '#' || (web && c == '\\') || c == ' ' || EndsURL(c)) break;
    if (c == '@') at = pos;
    ++pos;
  }
  // "http: text" and the like: a blank where the host would be.
  if (pos == authority) return;
  if (at != std::string_view::npos && at > authority) spans.Add(authority, at);
  while (pos < n && spans.Step() && text[pos] != '?' && text[pos] != '#' && text[pos] != ' ' &&
         !EndsURL(text[pos])) {
    ++pos;
  }
  if (pos < n && text[pos] == '?') pos = ScanParameters(text, pos + 1, true, spans);
  if (pos < n && text[pos] == '#') ScanParameters(text, pos + 1, false, spans);
}

// A request target that is the whole text, as a server logs it.
void ScanRequestTarget(std::string_view text, Spans& spans) {
  if (!text.starts_with('/') || text.starts_with("//")) return;
  if (text.find_first_of(" \t\n\r") != std::string_view::npos) return;
  const size_t delim = text.find_first_of("?#");
  if (delim == std::string_view::npos) return;
  size_t pos = delim;
  if (text[pos] == '?') pos = ScanParameters(text, pos + 1, true, spans);
  if (pos < text.size() && text[pos] == '#') ScanParameters(text, pos + 1, false, spans);
}

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (Lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

bool IsWordChar(char c) { return IsLetter(c) || IsDigit(c) || c == '_'; }

// Characters of a credential after "Bearer" or "Authorization:": a token's
// characters (base64, JWT, URL-safe), up to a blank, quote or separator.
size_t CredentialEnd(std::string_view text, size_t pos, Spans& spans) {
  while (pos < text.size() && spans.Step()) {
    const char c = text[pos];
    if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == ',' || c == ';' || c == '}' ||
        c == ']' || c == ')' || c == '<' || c == '>' || static_cast<unsigned char>(c) < 0x21) {
      break;
    }
    ++pos;
  }
  return pos;
}

void AddCredential(std::string_view text, size_t begin, Spans& spans) {
  const size_t end = CredentialEnd(text, begin, spans);
  if (end > begin && text.substr(begin, end - begin) != kRedacted) spans.Add(begin, end);
}

// "Bearer <token>" in any letter case, the token after blanks, ":" or "=".
void ScanBearer(std::string_view text, Spans& spans) {
  constexpr std::string_view kWord = "bearer";
  for (size_t i = 0; i + kWord.size() < text.size(); ++i) {
    if (!StartsWithNoCase(text, i, kWord) || (i > 0 && IsWordChar(text[i - 1]))) continue;
    size_t pos = i + kWord.size();
    const size_t after_word = pos;
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ':' || text[pos] == '=')) {
      ++pos;
    }
    if (pos == after_word) continue;
    AddCredential(text, pos, spans);
  }
}

// "Authorization: <scheme> <credentials>" (or a credential without a
// scheme word), also as a JSON member or a quoted header name.
void ScanAuthorization(std::string_view text, Spans& spans) {
  constexpr std::string_view kWord = "authorization";
  for (size_t i = 0; i + kWord.size() < text.size(); ++i) {
    if (!StartsWithNoCase(text, i, kWord) || (i > 0 && IsWordChar(text[i - 1]))) continue;
    size_t pos = i + kWord.size();
    auto skip = [&](std::string_view chars) {
      while (pos < text.size() && chars.find(text[pos]) != std::string_view::npos) ++pos;
    };
    skip("\"'\\ \t");
    if (pos >= text.size() || (text[pos] != ':' && text[pos] != '=')) continue;
    ++pos;
    skip("\"'\\ \t");
    const size_t first_end = CredentialEnd(text, pos, spans);
    if (first_end < text.size() && text[first_end] == ' ' &&
        CredentialEnd(text, first_end + 1, spans) > first_end + 1) {
      AddCredential(text, first_end + 1, spans);
    } else {
      AddCredential(text, pos, spans);
    }
  }
}

// A member name as programs name fields (a quoted text before a colon in a
// message is no member: "Get \"http://h/?secret=1\": refused").
bool IsMemberName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsWordChar(c) || c == '-' || c == '.'; });
}

// `"name": value` with a secret name: the value's text (inside its quotes
// for a string; a number or word whole). Handles JSON escaped inside a
// quoted text (\"name\": \"value\") as well.
void ScanJSONMembers(std::string_view text, Spans& spans) {
  const size_t n = text.size();
  for (size_t open = text.find('"'); open != std::string_view::npos;
       open = text.find('"', open + 1)) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return;
    const bool escaped = text[close - 1] == '\\';
    std::string_view name = text.substr(open + 1, close - open - 1 - (escaped ? 1 : 0));
    if (name.empty() || name.size() > 64 || !IsMemberName(name) || !IsSecretName(name)) continue;
    size_t pos = close + 1;
    while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= n || text[pos] != ':') continue;
    ++pos;
    while (pos < n && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    if (pos >= n) return;
    if (escaped && text.substr(pos).starts_with("\\\"")) {
      const size_t begin = pos + 2;
      const size_t end = text.find("\\\"", begin);
      if (end == std::string_view::npos) return;
      if (end > begin) spans.Add(begin, end);
      open = end + 1;
    } else if (text[pos] == '"') {
      size_t end = pos + 1;
      while (end < n && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end, n);
      if (end > pos + 1) spans.Add(pos + 1, end);
      if (end >= n) return;
      open = end;
    } else if (text[pos] != '{' && text[pos] != '[') {
      size_t end = pos;
      while (end < n && text[end] != ',' && text[end] != '}' && text[end] != ']' &&
             text[end] != ' ' && text[end] != '\\' && text[end] != '"') {
        ++end;
      }
      if (end > pos) spans.Add(pos, end);
      open = end > pos ? end - 1 : pos;
    }
  }
}

// "name=value" in free text ("rejected refresh_token=... as spent") with a
// secret name: the value, up to a blank, quote, separator or bracket.
void ScanSecretAssignments(std::string_view text, Spans& spans) {
  constexpr size_t kMaxName = 64;
  for (size_t eq = text.find('='); eq != std::string_view::npos && spans.Step();
       eq = text.find('=', eq + 1)) {
    size_t name_start = eq;
    while (name_start > 0 && eq - name_start < kMaxName &&
           (IsWordChar(text[name_start - 1]) || text[name_start - 1] == '-' ||
            text[name_start - 1] == '.')) {
      --name_start;
    }
    const std::string_view name = text.substr(name_start, eq - name_start);
    // "Authorization=<scheme> <credentials>" keeps its scheme word: the
    // header's own rule masks what follows it.
    if (name.empty() || !IsSecretName(name) || ToLowerASCII(name).ends_with("authorization")) {
      continue;
    }
    size_t end = eq + 1;
    // A quoted value runs to its closing quote.
    if (end < text.size() && (text[end] == '"' || text[end] == '\'')) {
      const size_t close = text.find(text[end], end + 1);
      if (close != std::string_view::npos && close > end + 1) spans.Add(end + 1, close);
      continue;
    }
    while (end < text.size() && spans.Step()) {
      const char c = text[end];
      if (c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '&' || c == '#' || c == ',' ||
          c == ';' || c == '}' || c == ']' || c == ')' || c == '<' || c == '>' ||
          static_cast<unsigned char>(c) < 0x21) {
        break;
      }
      ++end;
    }
    if (end > eq + 1 && text.substr(eq + 1, end - eq - 1) != kRedacted) spans.Add(eq + 1, end);
  }
}

// `text` with every word that could hold a secret masked whole: a word
// with a character that URLs, assignments or JSON members are made of, and
// the word after "Bearer" or "Authorization". For texts whose scan ran out
// of its budget: more is hidden than needed, never less.
std::string MaskWholesale(std::string_view text) {
  std::string out;
  bool after_credential_word = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t\n\r", pos), text.size());
    std::string_view word = text.substr(pos, end - pos);
    if (!word.empty()) {
      const bool secret_char = word.find_first_of(":@?=#&\"") != std::string_view::npos;
      out.append(after_credential_word || secret_char ? kRedacted : word);
      const std::string lower = ToLowerASCII(word);
      after_credential_word = lower == "bearer" || lower.find("authorization") != std::string::npos;
    }
    if (end < text.size()) out.push_back(text[end]);
    pos = end + 1;
  }
  return out;
}

}  // namespace

std::string RedactText(std::string_view raw) {
  // A secret the process holds is masked wherever it stands, before the
  // rules below look for secrets by what surrounds them.
  const std::string held_masked = MaskHeldSecrets(raw);
  const std::string_view text = held_masked;
  // Every rule below looks at each character a few times at most for a text
  // as programs write them.
  Spans spans{.list = {}, .budget = 32 * text.size() + 4096};
  for (size_t colon = text.find(':'); colon != std::string_view::npos && spans.budget > 0;
       colon = text.find(':', colon + 1)) {
    ScanURLAt(text, colon, spans);
  }
  ScanRequestTarget(text, spans);
  ScanBearer(text, spans);
  ScanAuthorization(text, spans);
  ScanJSONMembers(text, spans);
  ScanSecretAssignments(text, spans);
  if (spans.budget == 0) return MaskWholesale(text);
  if (spans.list.empty()) return held_masked;
  // Spans found by different rules may overlap (a URL inside a query
  // value): each stretch covered by any of them becomes one mask.
  return MaskSpans(text, std::move(spans.list));
}

std::string MaskSpans(std::string_view text, std::vector<std::pair<size_t, size_t>> spans) {
  std::sort(spans.begin(), spans.end());
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < spans.size();) {
    const size_t begin = spans[i].first;
    size_t end = spans[i].second;
    for (++i; i < spans.size() && spans[i].first <= end; ++i) end = std::max(end, spans[i].second);
    if (begin < copied) continue;
    out.append(text.substr(copied, begin - copied));
    out.append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace qv
