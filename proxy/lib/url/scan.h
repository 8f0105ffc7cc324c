// Scans over URL texts that may be megabytes long (a page may send an
// address of up to 2 MB, as often as it likes, and every one is judged).
// Each scan reads the text in blocks with a loop the compiler turns into
// vector instructions, and stops at the first block that holds what it
// looks for, so a scan costs a fraction of a byte-by-byte loop with a
// branch per character.
//
// Pure functions on values, safe from any thread.
#ifndef QV_LIB_URL_SCAN_H_
#define QV_LIB_URL_SCAN_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::url {

namespace scan_internal {

inline constexpr size_t kBlock = 256;

// Whether `hit` holds for some byte of `s`.
template <typename Hit>
bool AnyByte(std::string_view s, Hit hit) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned char found = 0;
    for (size_t j = 0; j < kBlock; ++j) found |= static_cast<unsigned char>(hit(p[i + j]));
    if (found != 0) return true;
  }
  for (; i < n; ++i) {
    if (hit(p[i])) return true;
  }
  return false;
}

// Whether `hit` holds for some byte of `s` that begins a segment: the
// first byte, or one right after a "/".
template <typename Hit>
bool AnyAtSegmentStart(std::string_view s, Hit hit) {
  if (s.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (hit(p[0])) return true;
  const size_t n = s.size();
  size_t i = 1;
  for (; i + kBlock <= n; i += kBlock) {
    unsigned char found = 0;
    for (size_t j = 0; j < kBlock; ++j) {
      found |= static_cast<unsigned char>((p[i + j - 1] == '/') & hit(p[i + j]));
    }
    if (found != 0) return true;
  }
  for (; i < n; ++i) {
    if (p[i - 1] == '/' && hit(p[i])) return true;
  }
  return false;
}

}  // namespace scan_internal

// Whether every byte of `s` is ASCII (below 0x80).
inline bool AllASCII(std::string_view s) {
  return !scan_internal::AnyByte(s, [](unsigned char c) { return c >= 0x80; });
}

// Whether `s` holds any of the bytes in `set` (a few).
inline bool HoldsAnyOf(std::string_view s, std::string_view set) {
  for (char c : set) {
    if (s.find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Whether a segment of `s` (its first byte, or one after a "/") begins with
// `a` or `b`.
inline bool SegmentStartsWith(std::string_view s, char a, char b) {
  const auto ua = static_cast<unsigned char>(a);
  const auto ub = static_cast<unsigned char>(b);
  return scan_internal::AnyAtSegmentStart(
      s, [ua, ub](unsigned char c) { return (c == ua) | (c == ub); });
}

// Appends `s` with ASCII letters in lower case.
inline void AppendLowerASCII(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize(at + s.size());
  char* d = out.data() + at;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    d[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

}  // namespace qv::url

#endif  // QV_LIB_URL_SCAN_H_
