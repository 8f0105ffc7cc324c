/*
 * Checks UUID text in four spellings and returns it canonical: lower-case hex digits with hyphens
 * after the 8th, 12th, 16th and 20th digit. ParseUUIDText picks the spelling by length and strips
 * a urn prefix or braces. It hands the 36- or 32-character core to Canonical, which checks each
 * digit and rebuilds the text. ParseUUID adds the field name to any failure.
 */
#include "proxy/mcp/agent/uuid.h"

#include <fmt/format.h>

#include "proxy/base/ascii.h"
#include "proxy/base/hex.h"
#include "proxy/base/quote.h"

namespace qv::agent {
namespace {

// The 16 bytes read from 32 hex digits, hyphens at the canonical places
// skipped when `hyphens` is set.
Result<std::string> Canonical(std::string_view s, bool hyphens) {
  // The caller passes exactly 36 characters here, so these four indexes are always in range.
  if (hyphens && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) {
    return Err("invalid UUID format");
  }
  std::string out;
  out.reserve(36);
  size_t digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    int v = HexDigitValue(s[i]);
    if (v < 0) return Err("invalid UUID format");
    // Hyphens are placed by digit count, not input position, so the 32-digit form and the
    // hyphenated form give identical output.
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) out.push_back('-');
    AppendHex(out, static_cast<uint32_t>(v), 1);
    ++digits;
  }
  return out;
}

}  // namespace

Result<std::string> ParseUUIDText(std::string_view s) {
  switch (s.size()) {
    case 36:
      return Canonical(s, true);
    // 45 is the nine-character "urn:uuid:" plus 36; the prefix compares without regard to case.
    case 36 + 9: {
      std::string_view prefix = s.substr(0, 9);
      if (!EqualFoldASCII(prefix, "urn:uuid:")) {
        return Err(fmt::format("invalid urn prefix: {}", Quote(prefix)));
      }
      return Canonical(s.substr(9), true);
    }
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return Err("invalid UUID format");
      return Canonical(s.substr(1, 36), true);
    case 32:
      return Canonical(s, false);
    default:
      return Err(fmt::format("invalid UUID length: {}", s.size()));
  }
}

Result<std::string> ParseUUID(std::string_view name, std::string_view value) {
  // Empty text is reported as missing rather than as "invalid UUID length: 0".
  if (value.empty()) return Err(fmt::format("{}: missing", name));
  auto parsed = ParseUUIDText(value);
  if (!parsed) {
    return Err(Error::WithCause(
        fmt::format("{}: not a valid UUID: {}", name, parsed.error().message()), parsed.error()));
  }
  return parsed;
}

}  // namespace qv::agent
