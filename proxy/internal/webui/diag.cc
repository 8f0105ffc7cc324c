#include "proxy/internal/webui/diag.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/base/ascii.h"
#include "proxy/base/files.h"
#include "proxy/base/redact.h"
#include "proxy/base/space.h"

namespace qv::webui {
namespace {

// Whether a mapping key names a secret: what the logs mask by name, and
// besides any key, bearer or auth setting (api_key, private-key, auth:),
// in any letter case.
bool IsSecretKeyName(std::string_view key) {
  if (IsSecretName(key)) return true;
  static constexpr std::array<std::string_view, 3> kWords = {"key", "bearer", "auth"};
  const std::string lower = ToLowerASCII(key);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// The settings the program writes hold no alias. One in the file can make
// a few hundred bytes stand for millions of nodes once expanded, so a file
// with any is left out of the bundle before it is expanded.
class AliasFinder : public YAML::EventHandler {
 public:
  bool found() const { return found_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found_ = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

 private:
  bool found_ = false;
};

// Whether the YAML in `yaml` uses an alias; throws what the parser throws.
bool HasAlias(const std::string& yaml) {
  std::istringstream in(yaml);
  YAML::Parser parser(in);
  AliasFinder finder;
  while (!finder.found() && parser.HandleNextDocument(finder)) {
  }
  return finder.found();
}

// The redacted document stops growing here: it is never larger than the
// settings file may be.
constexpr size_t kMaxRedactedBytes = kSmallFileLimit;

// Writes `n` with its secrets masked; false once the output has grown past
// kMaxRedactedBytes.
bool EmitRedacted(YAML::Emitter& out, const YAML::Node& n) {
  if (out.size() > kMaxRedactedBytes) return false;
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : n) {
        out << YAML::Key;
        if (!EmitRedacted(out, kv.first)) return false;
        out << YAML::Value;
        if (kv.first.IsScalar() && IsSecretKeyName(kv.first.Scalar())) {
          out << std::string(kRedacted);
        } else if (!EmitRedacted(out, kv.second)) {
          return false;
        }
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& e : n) {
        if (!EmitRedacted(out, e)) return false;
      }
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      // A secret may sit in any value: a proxy URL with a password, a
      // header with a bearer token.
      out << RedactText(n.Scalar());
      break;
    default:
      out << YAML::Null;
      break;
  }
  return true;
}

// A document without settings (only comments, or empty) keeps its comment
// lines, except one that mentions a secret's name: a setting commented out
// may still hold its value.
std::string CommentsOnly(std::string_view yaml) {
  std::string out;
  size_t start = 0;
  while (start < yaml.size()) {
    size_t nl = yaml.find('\n', start);
    std::string_view line =
        yaml.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? yaml.size() : nl + 1;
    const std::string_view trimmed = TrimSpace(line);
    if (!trimmed.starts_with('#')) continue;
    out += IsSecretKeyName(trimmed) ? "# ***" : RedactText(trimmed);
    out += '\n';
  }
  return out;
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
  std::vector<YAML::Node> docs;
  try {
    if (HasAlias(std::string(yaml))) return "# config.yaml uses YAML aliases; left out\n";
    docs = YAML::LoadAll(std::string(yaml));
  } catch (const YAML::Exception& e) {
    // What cannot be read cannot be told apart from a secret: none of it
    // goes into the bundle.
    return fmt::format("# config.yaml could not be parsed ({}); left out\n", e.msg);
  }
  bool any_settings = false;
  for (const YAML::Node& d : docs) any_settings = any_settings || !d.IsNull();
  if (!any_settings) return CommentsOnly(yaml);
  std::string out;
  bool fits = true;
  try {
    for (size_t i = 0; fits && i < docs.size(); ++i) {
      YAML::Emitter em;
      fits = EmitRedacted(em, docs[i]);
      if (i > 0) out += "---\n";
      out += em.c_str();
      out += '\n';
      fits = fits && out.size() <= kMaxRedactedBytes;
    }
  } catch (const YAML::Exception& e) {
    return fmt::format("# config.yaml could not be redacted ({}); left out\n", e.msg);
  }
  if (!fits) {
    return fmt::format("# config.yaml redacted is more than {} bytes; left out\n",
                       kMaxRedactedBytes);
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
