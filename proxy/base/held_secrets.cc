#include "proxy/base/held_secrets.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "proxy/base/base64.h"
#include "proxy/base/json.h"
#include "proxy/base/mutex.h"
#include "proxy/base/query.h"
#include "proxy/base/redact.h"

namespace qv {

namespace {

// Every spelling is at least this long (the base64 stretch of the shortest
// held value included), so a text is searched by its 8-byte windows.
constexpr size_t kWindow = 8;
static_assert(kMinHeldSecret >= kWindow);

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Every byte but letters, digits and "-_.~" as "%XX"; a blank as "+" when
// `blank_as_plus`.
std::string PercentEscape(std::string_view s, bool upper, bool blank_as_plus) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && blank_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The characters of the base64 of `value` placed `shift` bytes into a
// longer text that depend on `value`'s bytes alone.
std::string Base64Stretch(std::string_view value, size_t shift) {
  const std::string encoded = Base64Encode(std::string(shift, '\0') + std::string(value));
  const size_t first = (8 * shift + 5) / 6;
  const size_t last = (8 * (shift + value.size())) / 6;
  return last > first ? encoded.substr(first, last - first) : std::string();
}

uint64_t WindowAt(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// What masking reads: the spellings of every held value, indexed by their
// first 8 bytes, and the first bytes any of them starts with.
struct Index {
  std::deque<std::string> values;
  std::vector<std::string> spellings;
  std::unordered_map<uint64_t, std::vector<size_t>> by_window;
  std::bitset<256> first_bytes;
};

std::shared_ptr<const Index> BuildIndex(std::deque<std::string> values) {
  auto index = std::make_shared<Index>();
  for (const std::string& v : values) {
    for (std::string& s : SecretSpellings(v)) {
      if (s.size() < kWindow) continue;
      index->first_bytes.set(static_cast<unsigned char>(s[0]));
      index->by_window[WindowAt(s.data())].push_back(index->spellings.size());
      index->spellings.push_back(std::move(s));
    }
  }
  index->values = std::move(values);
  return index;
}

struct Register {
  Mutex mu;
  std::shared_ptr<const Index> index QV_GUARDED_BY(mu) = std::make_shared<Index>();
};

Register& R() {
  // Never destroyed: threads may still log while the process exits.
  static Register* r = new Register();
  return *r;
}

std::shared_ptr<const Index> Snapshot() {
  Register& r = R();
  MutexLock l(r.mu);
  return r.index;
}

// The values of the "name=value" parameters of a query or fragment.
void HoldParameterValues(std::string_view params) {
  while (!params.empty()) {
    const size_t amp = params.find('&');
    const std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view value = pair.substr(eq + 1);
    HoldSecret(value);
    if (auto plain = QueryUnescape(value)) HoldSecret(*plain);
  }
}

}  // namespace

std::vector<std::string> SecretSpellings(std::string_view value) {
  std::vector<std::string> out;
  auto add = [&out](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end())
      out.push_back(std::move(s));
  };
  add(std::string(value));
  add(PercentEscape(value, true, false));
  add(PercentEscape(value, false, false));
  add(PercentEscape(value, true, true));
  add(PercentEscape(value, false, true));
  add(PathEscape(value));
  std::string json;
  json::AppendQuoted(json, value);
  json = json.substr(1, json.size() - 2);
  add(ReplaceAll(json, "/", "\\/"));
  add(std::move(json));
  for (size_t shift = 0; shift < 3; ++shift) {
    std::string stretch = Base64Stretch(value, shift);
    std::string url_safe = ReplaceAll(ReplaceAll(stretch, "+", "-"), "/", "_");
    add(std::move(stretch));
    add(std::move(url_safe));
  }
  return out;
}

void HoldSecret(std::string_view value) {
  if (value.size() < kMinHeldSecret || value == kRedacted) return;
  Register& r = R();
  MutexLock l(r.mu);
  const auto& held = r.index->values;
  if (std::find(held.begin(), held.end(), value) != held.end()) return;
  std::deque<std::string> values = held;
  values.emplace_back(value);
  while (values.size() > kMaxHeldSecrets) values.pop_front();
  r.index = BuildIndex(std::move(values));
}

void HoldURLSecrets(std::string_view url) {
  std::string_view rest = url;
  if (const size_t sep = rest.find("//"); sep != std::string_view::npos) {
    rest = rest.substr(sep + 2);
    const size_t host_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, host_end);
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      HoldSecret(userinfo);
      const size_t colon = userinfo.find(':');
      for (std::string_view part :
           {userinfo.substr(0, colon),
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)}) {
        HoldSecret(part);
        if (auto plain = PathUnescape(part)) HoldSecret(*plain);
      }
      if (auto plain = PathUnescape(userinfo)) HoldSecret(*plain);
    }
    rest = host_end == std::string_view::npos ? std::string_view() : rest.substr(host_end);
  }
  const size_t hash = rest.find('#');
  if (const size_t q = rest.find('?'); q != std::string_view::npos && q < hash) {
    HoldParameterValues(rest.substr(q + 1, hash == std::string_view::npos ? hash : hash - q - 1));
  }
  if (hash != std::string_view::npos) HoldParameterValues(rest.substr(hash + 1));
}

std::string MaskHeldSecrets(std::string_view text) {
  const std::shared_ptr<const Index> index = Snapshot();
  if (index->spellings.empty() || text.size() < kWindow) return std::string(text);
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t i = 0; i + kWindow <= text.size(); ++i) {
    if (!index->first_bytes.test(static_cast<unsigned char>(text[i]))) continue;
    const auto it = index->by_window.find(WindowAt(text.data() + i));
    if (it == index->by_window.end()) continue;
    size_t longest = 0;
    for (const size_t s : it->second) {
      const std::string& spelling = index->spellings[s];
      if (spelling.size() > longest && text.substr(i).starts_with(spelling)) {
        longest = spelling.size();
      }
    }
    if (longest > 0) spans.emplace_back(i, i + longest);
  }
  if (spans.empty()) return std::string(text);
  return MaskSpans(text, std::move(spans));
}

void ForgetHeldSecretsForTesting() {
  Register& r = R();
  MutexLock l(r.mu);
  r.index = std::make_shared<Index>();
}

}  // namespace qv
