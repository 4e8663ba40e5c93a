#include "e2e/snapshot.hpp"

#include <cstring>

namespace tarnelo::e2e {

namespace {

constexpr char kMagic[8] = {'t', 'n', 'm', 'l', 's', '0', '1', '\n'};

void put64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Bytes write_snapshot(const StorageMap& entries) {
  std::size_t size = 16;
  for (const auto& [k, v] : entries) size += 16 + k.size() + v.size();
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), kMagic, kMagic + 8);
  put64(out, entries.size());
  for (const auto& [k, v] : entries) {
    put64(out, k.size());
    put64(out, v.size());
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), v.begin(), v.end());
  }
  return out;
}

E2eResult<StorageMap> restore_snapshot(ByteView p) {
  const auto bad = [] { return fail(E2eError::invalid("MLS state snapshot")); };
  if (p.size() < 16 || std::memcmp(p.data(), kMagic, 8) != 0) return bad();
  const std::uint64_t n = get64(p.data() + 8);
  // The declared count only sizes the first allocation, and never beyond the
  // cap: a hostile N cannot make us allocate.
  std::vector<std::pair<Bytes, Bytes>> entries;
  entries.reserve(std::min<std::uint64_t>(n, kSnapshotPresize));
  std::size_t at = 16;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::size_t left = p.size() - at;
    if (left < 16) return bad();
    const std::uint64_t k = get64(p.data() + at), v = get64(p.data() + at + 8);
    at += 16;
    left -= 16;
    // Compared against what is left, so no sum can overflow.
    if (k > left || v > left - k) return bad();
    entries.emplace_back(Bytes(p.begin() + at, p.begin() + at + k), Bytes(p.begin() + at + k, p.begin() + at + k + v));
    at += k + v;
  }
  StorageMap out;
  for (auto& [k, v] : entries) out[std::move(k)] = std::move(v);
  return out;
}

}  // namespace tarnelo::e2e
