// The stored Record's JSON form, the label rule and the machine id.
#include <unistd.h>

#include <string>

#include "proxy/base/env.h"
#include "proxy/base/files.h"
#include "proxy/base/json.h"
#include "proxy/base/rfc3339.h"
#include "proxy/base/sha256.h"
#include "proxy/base/space.h"
#include "proxy/internal/tokenstore/internal.h"
#include "proxy/internal/tokenstore/tokenstore.h"

namespace qv::tokenstore {
namespace {

// The zero time as stored logins have always written it; SystemTime cannot
// hold year 1, so SystemTime{} stands for it.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string TimeText(SystemTime t) {
  if (t == SystemTime{}) return std::string(kZeroTime);
  return FormatRFC3339Nano(t);
}

Result<SystemTime> ParseTime(std::string_view text) {
  if (text == kZeroTime) return SystemTime{};
  return ParseRFC3339(text);
}

}  // namespace

std::string_view KdfContext() {
  static constexpr char kContext[] = "quorvalent-kdf-v1.0";  // 19 characters + NUL
  static_assert(sizeof(kContext) == 20);
  return std::string_view(kContext, sizeof(kContext));
}

std::string HomeDir() { return EnvValue("HOME"); }

bool ValidLabel(std::string_view label) {
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status CheckCanSave(TokenStore& store, std::string_view label) {
  if (!ValidLabel(label)) return Err(kErrInvalidLabel);
  return store.CheckWritable();
}

std::string EncodeRecord(const Record& record) {
  json::Writer w;
  w.BeginObject();
  w.Field("version", record.version);
  w.Key("tokens");
  auth::WriteTokensJSON(w, record.tokens);
  w.Field("written_at", TimeText(record.written_at));
  w.Field("proxy_version", record.proxy_version);
  w.EndObject();
  return w.Take();
}

Result<Record> RecordFromValue(const json::Value& value) {
  Record record;
  // A member that is null leaves the field as it is, as the stored form has
  // always been read.
  json::RecordReader rd(value, "Record", json::RecordReader::Null::kRefused);
  rd.Get("version", &record.version);
  rd.Record("tokens", &record.tokens, [](const json::Value& v, auth::Tokens* out) -> Status {
    auto tokens = auth::TokensFromJSON(v);
    if (!tokens) return Err(tokens.error());
    *out = std::move(*tokens);
    return Ok();
  });
  rd.Parsed("written_at", &record.written_at, ParseTime);
  rd.Get("proxy_version", &record.proxy_version);
  // The cause stays out of the answer: a damaged file reads as corrupt
  // whatever is wrong in it.
  if (!rd.ok()) return Err(kErrCorrupt);
  return record;
}

Result<Record> DecodeRecord(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Err(kErrCorrupt);
  return RecordFromValue(*parsed);
}

std::string MachineIDFrom(const std::vector<std::string>& files, std::string_view host,
                          std::string_view home) {
  for (const std::string& path : files) {
    auto data = ReadFileLimited(path);
    if (!data) continue;
    std::string_view id = TrimSpace(*data);
    if (!id.empty()) return std::string(id);
  }
  // No machine id file (minimal containers): something stable for this host
  // and user instead.
  std::string material(KdfContext());
  material += host;
  material.push_back('\0');
  material += home;
  return Sha256Hex(material);
}

Result<std::string> MachineID() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
  return MachineIDFrom({"/etc/machine-id", "/var/lib/dbus/machine-id"}, host, HomeDir());
}

}  // namespace qv::tokenstore
