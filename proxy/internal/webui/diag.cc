#include "proxy/internal/webui/diag.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <limits>

#include "proxy/base/ascii.h"

namespace qv::webui {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The line with its value hidden when its key is one of the secret keys.
std::string RedactLine(std::string_view line) {
  static constexpr std::array<std::string_view, 5> kKeys = {"token", "secret", "password",
                                                            "api_key", "bearer"};
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  for (std::string_view key : kKeys) {
    if (line.size() - i < key.size() || !EqualFoldASCII(line.substr(i, key.size()), key)) continue;
    size_t j = i + key.size();
    while (j < line.size() && IsBlank(line[j])) ++j;
    if (j >= line.size() || line[j] != ':') continue;
    ++j;
    while (j < line.size() && IsBlank(line[j])) ++j;
    std::string out(line.substr(0, j));
    out += "***";
    // A Windows line end stays a line end.
    if (!line.empty() && line.back() == '\r') out += '\r';
    return out;
  }
  return std::string(line);
}

void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

Result<std::string> Deflate(std::string_view in) {
  z_stream zs{};
  // Raw deflate (negative window bits): zip entries carry no zlib header.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Err("zip: deflate init failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Err("zip: deflate failed");
  return out;
}

}  // namespace

std::string RedactConfigYAML(std::string_view yaml) {
  std::string out;
  out.reserve(yaml.size());
  size_t start = 0;
  while (start <= yaml.size()) {
    size_t nl = yaml.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < yaml.size()) out += RedactLine(yaml.substr(start));
      break;
    }
    out += RedactLine(yaml.substr(start, nl - start));
    out += '\n';
    start = nl + 1;
  }
  return out;
}

Result<std::string> BuildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();
  std::string out;
  std::string central;
  for (const auto& [name, content] : entries) {
    if (content.size() >= kMax32 || name.size() > 0xffff) {
      return Err("zip: entry " + name + " too large");
    }
    auto packed = Deflate(content);
    if (!packed) return std::unexpected(packed.error());
    if (out.size() >= kMax32) return Err("zip: archive too large");
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()),
                                               static_cast<uInt>(content.size())));
    uint32_t offset = static_cast<uint32_t>(out.size());
    auto header = [&](std::string& h, bool central_entry) {
      Put32(h, central_entry ? 0x02014b50 : 0x04034b50);
      if (central_entry) Put16(h, 20);  // made by
      Put16(h, 20);                     // needed to extract: deflate
      Put16(h, 0);                      // flags
      Put16(h, 8);                      // deflated
      Put16(h, 0);                      // no modification time
      Put16(h, 0);                      // no modification date
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(packed->size()));
      Put32(h, static_cast<uint32_t>(content.size()));
      Put16(h, static_cast<uint32_t>(name.size()));
      Put16(h, 0);  // extra field length
      if (central_entry) {
        Put16(h, 0);  // comment length
        Put16(h, 0);  // disk number
        Put16(h, 0);  // internal attributes
        Put32(h, 0);  // external attributes
        Put32(h, offset);
      }
      h += name;
    };
    header(out, false);
    out += *packed;
    header(central, true);
  }
  if (out.size() + central.size() >= kMax32) return Err("zip: archive too large");
  uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace qv::webui
