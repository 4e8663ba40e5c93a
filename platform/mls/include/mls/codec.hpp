// The one TLS presentation-language codec of the MLS layer (RFC 8446 §3 with
// RFC 9420's variable-length vectors).
//
// A wire struct declares its fields once with MLS_WIRE(a, b, c); Writer and
// Reader walk that list, so encoding and decoding cannot drift apart. Fields
// may be unsigned integers (big-endian, fixed width), Bytes and std::vector<T>
// (vectors with a variable-length prefix), std::optional<T> (one presence
// byte) or other wire structs. Structs whose layout depends on a selector
// write their own wire() by hand.
//
// Vector lengths use the 1/2/4-byte prefixes 00/01/10 with the value in the
// remaining bits; a 0b11 prefix or a length not in its shortest form is
// refused. The Reader never allocates from a declared length beyond the bytes
// left, refuses bytes after the top-level value and any input over
// kMaxMessageSize. Elements of decoded vectors share one memory budget of
// 16 bytes per input byte plus 4 MiB, so one-byte elements that unpack into
// large structs (a tree of blank nodes) cannot blow up memory.
//
// Errors inside the layer are thrown as Failure and turned into MlsError
// values at the public edge (group.hpp); nothing thrown leaves the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <tl/expected.hpp>

namespace tarnelo::platform::mls {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxMessageSize = 8u << 20;  // 8 MiB

// An error of this layer: names the structure and the check, never bytes.
struct MlsError {
  std::string message;
};
template <class T>
using Result = tl::expected<T, MlsError>;

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
[[noreturn]] inline void fail(const std::string& what) { throw Failure(what); }

Bytes to_bytes(std::string_view s);
Bytes concat(ByteView a, ByteView b);

class Writer;
class Reader;

template <class T>
concept WireStruct = requires(T& t, Writer& w) { t.wire(w); };

class Writer {
 public:
  Bytes out;

  void u8(std::uint8_t v) { out.push_back(v); }
  void u16(std::uint16_t v) { u8(std::uint8_t(v >> 8)); u8(std::uint8_t(v)); }
  void u32(std::uint32_t v) { u16(std::uint16_t(v >> 16)); u16(std::uint16_t(v)); }
  void u64(std::uint64_t v) { u32(std::uint32_t(v >> 32)); u32(std::uint32_t(v)); }
  void varint(std::size_t n);
  void raw(ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
  void opaque(ByteView b) { varint(b.size()); raw(b); }
  // A vector written in place: open_vector() leaves room for the longest
  // length prefix, close_vector() writes the shortest one and closes the gap,
  // so nested vectors are never built in buffers of their own.
  std::size_t open_vector() {
    out.resize(out.size() + 4);
    return out.size();
  }
  void close_vector(std::size_t start);

  template <class... T>
  void operator()(const T&... v) { (put(v), ...); }

  template <class T>
  void put(const T& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) u8(v);
    else if constexpr (std::is_same_v<T, std::uint16_t>) u16(v);
    else if constexpr (std::is_same_v<T, std::uint32_t>) u32(v);
    else if constexpr (std::is_same_v<T, std::uint64_t>) u64(v);
    else if constexpr (std::is_same_v<T, Bytes>) opaque(v);
    else if constexpr (std::is_same_v<T, bool>) u8(v ? 1 : 0);
    else v.wire(*this);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      opaque(v);
    } else {
      const std::size_t start = open_vector();
      for (const auto& e : v) put(e);
      close_vector(start);
    }
  }
  template <class T>
  void put(const std::optional<T>& v) {
    u8(v ? 1 : 0);
    if (v) put(*v);
  }
};

class Reader {
 public:
  // `what` names the structure being read, for error texts.
  Reader(ByteView data, std::string what)
      : data_(data), shared_(std::make_shared<Shared>(Shared{std::move(what), 16 * data.size() + (4u << 20)})) {}

  std::uint8_t u8();
  std::uint16_t u16() { std::uint16_t v = u8(); return std::uint16_t(v << 8 | u8()); }
  std::uint32_t u32() { std::uint32_t v = u16(); return v << 16 | u16(); }
  std::uint64_t u64() { std::uint64_t v = u32(); return v << 32 | u32(); }
  std::size_t varint();
  ByteView raw(std::size_t n);
  Bytes opaque() { auto v = raw(varint()); return Bytes(v.begin(), v.end()); }
  // The bytes of one length-prefixed vector, as a sub-reader.
  Reader sub() { return Reader(raw(varint()), shared_); }
  bool empty() const { return pos_ == data_.size(); }
  std::size_t left() const { return data_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  ByteView data() const { return data_; }
  void finish() const;
  [[noreturn]] void bad(const std::string& check) const;
  const std::string& what() const { return shared_->what; }

  template <class... T>
  void operator()(T&... v) { (get(v), ...); }

  template <class T>
  void get(T& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) v = u8();
    else if constexpr (std::is_same_v<T, std::uint16_t>) v = u16();
    else if constexpr (std::is_same_v<T, std::uint32_t>) v = u32();
    else if constexpr (std::is_same_v<T, std::uint64_t>) v = u64();
    else if constexpr (std::is_same_v<T, Bytes>) v = opaque();
    else if constexpr (std::is_same_v<T, bool>) {
      auto b = u8();
      if (b > 1) bad("boolean is not 0 or 1");
      v = b == 1;
    } else v.wire(*this);
  }
  template <class T>
  void get(std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      ByteView b = raw(varint());
      take_budget(b.size());
      v.assign(b.begin(), b.end());
    } else {
      Reader inner = sub();
      v.clear();
      while (!inner.empty()) {
        take_budget(sizeof(T));
        T e{};
        inner.get(e);
        v.push_back(std::move(e));
      }
    }
  }
  template <class T>
  void get(std::optional<T>& v) {
    auto present = u8();
    if (present > 1) bad("optional presence is not 0 or 1");
    if (present == 0) {
      v.reset();
      return;
    }
    T e{};
    get(e);
    v = std::move(e);
  }

 private:
  // What every sub-reader of one input shares: the structure's name and the
  // bytes left for vector elements.
  struct Shared {
    std::string what;
    std::size_t budget;
  };
  Reader(ByteView data, std::shared_ptr<Shared> shared) : data_(data), shared_(std::move(shared)) {}
  void take_budget(std::size_t n) {
    if (shared_->budget < n) bad("decoded structure too large for its bytes");
    shared_->budget -= n;
  }
  ByteView data_;
  std::size_t pos_ = 0;
  std::shared_ptr<Shared> shared_;
};

#define MLS_WIRE(...)                                     \
  void wire(::tarnelo::platform::mls::Writer& c) const { c(__VA_ARGS__); } \
  void wire(::tarnelo::platform::mls::Reader& c) { c(__VA_ARGS__); }

template <class T>
Bytes encode(const T& v) {
  Writer w;
  w.put(v);
  return std::move(w.out);
}

// Decodes exactly one T from all of `data`; throws Failure.
template <class T>
T decode_or_throw(ByteView data, const std::string& what) {
  if (data.size() > kMaxMessageSize) fail(what + ": message larger than 8 MiB");
  Reader r(data, what);
  T v{};
  r.get(v);
  r.finish();
  return v;
}

template <class T>
Result<T> decode(ByteView data, const std::string& what) {
  try {
    return decode_or_throw<T>(data, what);
  } catch (const Failure& e) {
    return tl::unexpected(MlsError{e.what()});
  }
}

}  // namespace tarnelo::platform::mls
