// Page identity: the canonical form of a page URL (the key that groups the
// many spellings of one page), the route template that describes a family of
// pages ("/orders/{id}"), and the target path of an exploration-queue item.
//
// These texts are stored in users' knowledge files and compared with what
// later versions compute, so every rule here is part of the file format.
// Pure functions, safe from any thread.
#ifndef QV_KNOWLEDGE_IDENTITY_H_
#define QV_KNOWLEDGE_IDENTITY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::knowledge {

// The canonical URL of `raw_url`: lower-case scheme and host, no default
// port, no user information, a decoded path without trailing slashes, the
// query with sorted keys, the fragment as written. A relative URL is first
// resolved against `origin_hint`. nullopt when there is no canonical form
// (empty, not parseable, or relative without a usable hint). IPv6 hosts
// keep their brackets; an empty fragment ("x#") is dropped.
std::optional<std::string> CanonicalPageURL(std::string_view raw_url, std::string_view origin_hint);

// The query of an encoded query text in canonical form: form-encoded pairs,
// keys sorted by byte order, each key's values in their order; "" when
// nothing usable is left.
std::string CanonicalQuery(std::string_view encoded_query);

// The route template of a URL or path: lower case, starting with "/", id-like
// segments read "{id}", a trailing default document dropped; a fragment
// follows as "#" and its own template ("/#/orders/{id}"), since a page that
// routes by its fragment has one route per fragment. Never empty.
std::string NormalizeURLPath(std::string_view text);

// 36 bytes in the 8-4-4-4-12 hexadecimal layout, either case.
bool IsUUIDLike(std::string_view s);

// The target path of a queue item made from `text` (a full URL or a path):
// starts with "/", no query or trailing slashes, then the fragment as the
// canonical URL writes it ("/#Known%20Issue"), so every route the page
// identity tells apart is a target of its own; "" when `text` names no path.
std::string NormalizeTargetURL(std::string_view text);

// The one target path a free-text reason names (with the fragment written
// right after it); "" when it names none or several different ones.
std::string ExtractTargetURLFromReason(std::string_view reason);

// The given target when it normalises to a path, else the one the reason
// names, else "".
std::string ResolveTargetURL(std::string_view target_url, std::string_view reason);

// The placeholder list for an SQL "IN (...)" and its parameters: "NULL" and
// none for an empty list (which matches no row), else "?,?,..." and the ids.
std::pair<std::string, std::vector<int64_t>> IntInClause(const std::vector<int64_t>& ids);

}  // namespace qv::knowledge

#endif  // QV_KNOWLEDGE_IDENTITY_H_
