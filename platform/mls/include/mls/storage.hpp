// Where the MLS layer keeps all of its state: groups and the private keys of
// key packages. The caller backs it (the messaging engine with its map under
// the store lock); MemoryStorage is the plain in-memory map.
//
// Keys are byte strings: "group/" + group id, "key_package/" + KeyPackageRef.
// Every stored value starts with a format byte (kStorageFormat) so a later
// layout can be told apart. A Storage is used by one group operation at a
// time; its implementation does its own locking if shared.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "mls/codec.hpp"

namespace tarnelo::platform::mls {

inline constexpr std::uint8_t kStorageFormat = 1;

// One decoded value kept beside a storage map, so that the next load of the
// same stored bytes need not decode them again (a large group's state is
// decoded in about the time its message takes to open). It is valid only
// while the map has not changed since it was kept: every put, remove and
// install moves the version, which drops it. It is handed out once.
class KeptDecoded {
 public:
  KeptDecoded() = default;
  // A copy of a storage starts without a kept value.
  KeptDecoded(const KeptDecoded&) {}
  KeptDecoded& operator=(const KeptDecoded&) {
    changed();
    return *this;
  }

  void changed();
  std::uint64_t version() const;
  // Kept only when the map is still at `version`.
  void keep(ByteView key, std::uint64_t version, std::shared_ptr<void> value);
  std::shared_ptr<void> take(ByteView key);

 private:
  mutable std::mutex m_;
  std::uint64_t version_ = 0;
  Bytes key_;
  std::shared_ptr<void> value_;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<Bytes> get(ByteView key) const = 0;
  virtual void put(ByteView key, Bytes value) = 0;
  virtual void remove(ByteView key) = 0;
  // The whole map, in key order, and its replacement by another whole map.
  virtual std::vector<std::pair<Bytes, Bytes>> list() const = 0;
  virtual void install(std::vector<std::pair<Bytes, Bytes>> entries) = 0;
  // Where a decoded value may be kept beside the map (see KeptDecoded);
  // none by default. An implementation that offers one calls its changed()
  // on every put, remove and install.
  virtual KeptDecoded* kept_decoded() { return nullptr; }
};

class MemoryStorage final : public Storage {
 public:
  std::optional<Bytes> get(ByteView key) const override;
  void put(ByteView key, Bytes value) override;
  void remove(ByteView key) override;
  std::vector<std::pair<Bytes, Bytes>> list() const override;
  void install(std::vector<std::pair<Bytes, Bytes>> entries) override;
  KeptDecoded* kept_decoded() override { return &kept_; }

 private:
  std::map<Bytes, Bytes> map_;
  KeptDecoded kept_;
};

Bytes group_key(ByteView group_id);
Bytes key_package_key(ByteView key_package_ref);

// A value with its format byte, and the payload of a stored value (refused
// when the format byte is not ours).
Bytes stored_value(ByteView payload);
ByteView stored_payload(ByteView value, const std::string& what);

}  // namespace tarnelo::platform::mls
