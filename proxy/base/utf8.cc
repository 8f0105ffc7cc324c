#include "proxy/base/utf8.h"

namespace qv {

namespace {

constexpr DecodedRune kInvalid{kRuneError, 1};

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2 || b0 > 0xF4) return kInvalid;  // continuation, overlong lead or past U+10FFFF
  if (b0 < 0xE0) {
    if (n < 2 || !InRange(p[1], 0x80, 0xBF)) return kInvalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  // The second byte's range is narrower for a few lead bytes: that is what
  // rules out overlong forms (E0, F0), surrogates (ED) and values above
  // U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 == 0xE0) lo = 0xA0;
  if (b0 == 0xED) hi = 0x9F;
  if (b0 == 0xF0) lo = 0x90;
  if (b0 == 0xF4) hi = 0x8F;
  if (n < 2 || !InRange(p[1], lo, hi)) return kInvalid;
  if (n < 3 || !InRange(p[2], 0x80, 0xBF)) return kInvalid;
  if (b0 < 0xF0) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (n < 4 || !InRange(p[3], 0x80, 0xBF)) return kInvalid;
  return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                (p[3] & 0x3F)),
          4};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  // A character is at most four bytes; look for one that ends exactly at the end.
  const size_t stop = end >= 4 ? end - 4 : 0;
  for (size_t i = end; i-- > stop;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking back
    DecodedRune r = DecodeRune(s, i);
    const bool valid = c < 0x80 || r.size > 1;
    if (valid && i + r.size == end) return r;
    break;
  }
  return kInvalid;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.size == 1) return false;  // a valid non-ASCII character takes at least two bytes
    i += r.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(s[i]);
      in_invalid = false;
      ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s, i);
    if (r.size == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
      ++i;
      continue;
    }
    out.append(s.substr(i, r.size));
    in_invalid = false;
    i += r.size;
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // Find the character that contains byte `max_bytes`; when it is a valid
  // multi-byte one that starts before the cut, cut before it instead.
  const size_t stop = max_bytes >= 3 ? max_bytes - 3 : 0;
  for (size_t i = max_bytes; i > stop;) {
    --i;
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c >= 0xC0) {
      DecodedRune r = DecodeRune(s, i);
      if (r.size > 1 && i + r.size > max_bytes) return s.substr(0, i);
    }
    break;
  }
  return s.substr(0, max_bytes);
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s, i).size;
    }
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qv
