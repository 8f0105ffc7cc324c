#include "proxy/mcp/answer_bound.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "proxy/base/json.h"
#include "proxy/base/utf8.h"
#include "proxy/browser/protocol.h"

namespace qv::mcp {

namespace {

// What a rewrite may do with one string value: nullopt keeps it.
using StringEdit =
    std::function<std::optional<std::string>(std::string_view key, const std::string& value)>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token that begins at `i` (its opening quote), just
// past its closing quote; npos when it does not close.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// `json` with each string value that `edit` changes written anew and every
// other byte as it was, so records keep the order of their fields. Member
// names are handed to `edit` as the key of the value that follows; an
// array's items get the key of the member holding the array. Nullopt when
// the text is not a JSON object or array.
std::optional<std::string> RewriteStrings(std::string_view json, const StringEdit& edit) {
  size_t i = 0;
  while (i < json.size() && IsSpace(json[i])) ++i;
  if (i >= json.size() || (json[i] != '{' && json[i] != '[')) return std::nullopt;
  struct Open {
    bool object;
    bool want_key;
    std::string key;
  };
  std::vector<Open> open;
  std::string out;
  out.reserve(json.size());
  size_t copied = 0;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') {
      const std::string key = open.empty() ? "" : open.back().key;
      open.push_back({c == '{', c == '{', key});
    } else if (c == '}' || c == ']') {
      if (open.empty()) return std::nullopt;
      open.pop_back();
    } else if (c == ',') {
      if (!open.empty() && open.back().object) open.back().want_key = true;
    } else if (c == '"') {
      const size_t end = StringEnd(json, i);
      if (end == std::string_view::npos || open.empty()) return std::nullopt;
      const std::string_view token = json.substr(i, end - i);
      Result<json::Value> value = json::Parse(token);
      if (!value || !value->is_string()) return std::nullopt;
      Open& top = open.back();
      if (top.object && top.want_key) {
        top.key = value->as_string();
        top.want_key = false;
      } else if (std::optional<std::string> changed = edit(top.key, value->as_string())) {
        out.append(json.substr(copied, i - copied));
        json::AppendQuoted(out, *changed);
        copied = end;
      }
      i = end - 1;
    }
  }
  if (!open.empty()) return std::nullopt;
  out.append(json.substr(copied));
  return out;
}

bool IsAddressKey(std::string_view key) {
  return key == "url" || key == "urls" || key.starts_with("url_") || key.ends_with("_url") ||
         key.ends_with("_urls");
}

// The length to which the longest strings of `text` must be cut for it to
// fit in `room`; nullopt when no length of at least `floor` does.
std::optional<size_t> CommonCut(std::string_view text, size_t room, size_t floor) {
  std::vector<size_t> sizes;
  const bool read = RewriteStrings(text, [&](std::string_view, const std::string& v) {
                      sizes.push_back(v.size());
                      return std::nullopt;
                    }).has_value();
  if (!read) return std::nullopt;
  // What each cut string still costs beside its kept part: the marker.
  constexpr size_t kMarker = 40;
  auto size_at = [&](size_t cut) {
    size_t total = text.size();
    for (size_t s : sizes) {
      if (s > cut) total -= std::min(total, s - cut - std::min(s - cut, kMarker));
    }
    return total;
  };
  if (size_at(floor) > room) return std::nullopt;
  size_t lo = floor;
  size_t hi = text.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (size_at(mid) <= room) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

// Room kept for the notice of the cut and for escapes a cut string gains.
constexpr size_t kReserve = 16 * 1024;
// Below this a text says too little to be worth showing cut.
constexpr size_t kShortestCut = 256;

std::optional<std::string> FitText(std::string_view tool, const std::string& text) {
  const std::optional<size_t> cut = CommonCut(text, kMaxAnswerTextBytes - kReserve, kShortestCut);
  if (!cut) return std::nullopt;
  size_t strings = 0;
  std::optional<std::string> fitted = RewriteStrings(
      text, [&](std::string_view, const std::string& v) -> std::optional<std::string> {
        if (v.size() <= *cut) return std::nullopt;
        ++strings;
        return browser::CutShownText(v, *cut);
      });
  if (!fitted) return std::nullopt;
  if (fitted->size() >= 2 && fitted->back() == '}') {
    fitted->pop_back();
    fitted->append(",\"answer_cut\":");
    json::AppendQuoted(
        *fitted,
        fmt::format("{}: this answer was {} bytes, more than the {} bytes an answer may have, so "
                    "its {} longest texts were cut to their first {} bytes (each says how long it "
                    "was); ask for a part to read the rest",
                    tool, text.size(), kMaxAnswerTextBytes, strings, *cut));
    fitted->push_back('}');
  }
  if (fitted->size() > kMaxAnswerTextBytes) return std::nullopt;
  return fitted;
}

}  // namespace

mcpserver::CallToolResult BoundAnswer(std::string_view tool, mcpserver::CallToolResult result) {
  for (mcpserver::Content& c : result.content) {
    if (c.type != mcpserver::Content::Type::kText) continue;
    std::string& text = c.text;
    if (text.size() > browser::kMaxShownTextBytes) {
      std::optional<std::string> cut = RewriteStrings(
          text, [](std::string_view key, const std::string& v) -> std::optional<std::string> {
            if (!IsAddressKey(key) || v.size() <= browser::kMaxShownTextBytes) return std::nullopt;
            return browser::CutShownText(v);
          });
      if (cut) text = std::move(*cut);
    }
    if (text.size() <= kMaxAnswerTextBytes) continue;
    const bool json_text = RewriteStrings(text, [](std::string_view, const std::string&) {
                             return std::nullopt;
                           }).has_value();
    if (!json_text) {
      text = browser::CutShownText(text, kMaxAnswerTextBytes - kReserve);
      continue;
    }
    if (std::optional<std::string> fitted = FitText(tool, text)) {
      text = std::move(*fitted);
      continue;
    }
    return mcpserver::ErrorResult(fmt::format(
        "{}: the answer was {} bytes of many short parts, more than the {} bytes an answer may "
        "have, so it was not sent; ask for fewer items at a time (a smaller limit, a narrower "
        "selector or query)",
        tool, text.size(), kMaxAnswerTextBytes));
  }
  return result;
}

}  // namespace qv::mcp
