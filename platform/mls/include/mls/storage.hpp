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

#include "mls/codec.hpp"

namespace tarnelo::platform::mls {

inline constexpr std::uint8_t kStorageFormat = 1;

class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<Bytes> get(ByteView key) const = 0;
  virtual void put(ByteView key, Bytes value) = 0;
  virtual void remove(ByteView key) = 0;
  // The whole map, in key order, and its replacement by another whole map.
  virtual std::vector<std::pair<Bytes, Bytes>> list() const = 0;
  virtual void install(std::vector<std::pair<Bytes, Bytes>> entries) = 0;
};

class MemoryStorage final : public Storage {
 public:
  std::optional<Bytes> get(ByteView key) const override;
  void put(ByteView key, Bytes value) override;
  void remove(ByteView key) override;
  std::vector<std::pair<Bytes, Bytes>> list() const override;
  void install(std::vector<std::pair<Bytes, Bytes>> entries) override;

 private:
  std::map<Bytes, Bytes> map_;
};

Bytes group_key(ByteView group_id);
Bytes key_package_key(ByteView key_package_ref);

// A value with its format byte, and the payload of a stored value (refused
// when the format byte is not ours).
Bytes stored_value(ByteView payload);
ByteView stored_payload(ByteView value, const std::string& what);

}  // namespace tarnelo::platform::mls
