/*
 * Turns a storage map into one flat byte string and back. The form is the 8-byte magic, a 64-bit
 * entry count, then for each entry two 64-bit lengths followed by key and value, all integers
 * big-endian. restore_snapshot checks the lengths before it copies and builds the map last, so a
 * damaged input yields an error and no partial map.
 */
#include "e2e/snapshot.hpp"

#include <cstring>

namespace tarnelo::e2e {

namespace {

constexpr char kMagic[8] = {'t', 'n', 'm', 'l', 's', '0', '1', '\n'};

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// The exact size is worked out first because p then writes without bounds checks: one entry with a
// 3-byte key and a 5-byte value takes 16 + 16 + 8 = 40 bytes. room_after adds capacity, not
// length.
void append_snapshot(const StorageMap& entries, Bytes& out, std::size_t room_after) {
  std::size_t size = 16;
  for (const auto& [k, v] : entries) size += 16 + k.size() + v.size();
  const std::size_t start = out.size();
  out.reserve(start + size + room_after);
  out.resize(start + size);
  std::uint8_t* p = out.data() + start;
  const auto put = [&p](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) *p++ = std::uint8_t(v >> (8 * i));
  };
  std::memcpy(p, kMagic, 8);
  p += 8;
  put(entries.size());
  for (const auto& [k, v] : entries) {
    put(k.size());
    put(v.size());
    if (!k.empty()) std::memcpy(p, k.data(), k.size());
    p += k.size();
    if (!v.empty()) std::memcpy(p, v.data(), v.size());
    p += v.size();
  }
}

Bytes write_snapshot(const StorageMap& entries) {
  Bytes out;
  append_snapshot(entries, out);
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
  // A key that occurs twice keeps its later value.
  for (auto& [k, v] : entries) out[std::move(k)] = std::move(v);
  return out;
}

}  // namespace tarnelo::e2e
