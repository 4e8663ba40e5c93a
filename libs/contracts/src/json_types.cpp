#include "contracts/json_types.hpp"

namespace tarnelo::contracts::json_detail {

using base::json::Node;
using base::json::Reader;


bool read_ulid(const Node& n, Ulid& out, Reader& r) {
  if (!n.is_string()) return r.invalid_type(n, "a ULID string");
  if (n.str.size() != 26) return r.fail_at_end("invalid length", n);
  auto id = Ulid::parse(n.str);
  if (!id) return r.fail_at_end("invalid character", n);
  out = *id;
  return true;
}

bool read_timestamp(const Node& n, base::Timestamp& out, Reader& r) {
  if (!n.is_string()) return r.invalid_type(n, "an RFC 3339 date-time string");
  auto t = base::parse_rfc3339(n.str);
  if (!t) return r.fail_at_end("input contains invalid characters", n);
  out = *t;
  return true;
}

bool read_hash(const Node& n, HashText& out, Reader& r) {
  if (!n.is_string()) return r.invalid_type(n, "a hash string");
  auto h = HashText::from_text(n.str);
  if (!h) return r.fail_at_end("invalid hash: " + n.str, n);
  out = *h;
  return true;
}

}  // namespace tarnelo::contracts::json_detail
