#include "mls/codec.hpp"

#include <cstring>

namespace tarnelo::platform::mls {

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

void Writer::varint(std::size_t n) {
  if (n < 0x40) {
    u8(std::uint8_t(n));
  } else if (n < 0x4000) {
    u16(std::uint16_t(0x4000 | n));
  } else if (n < 0x40000000) {
    u32(std::uint32_t(0x80000000u | n));
  } else {
    fail("vector too long to encode");
  }
}

void Writer::close_vector(std::size_t start) {
  const std::size_t n = out.size() - start;
  std::uint8_t prefix[4];
  std::size_t len;
  if (n < 0x40) {
    prefix[0] = std::uint8_t(n);
    len = 1;
  } else if (n < 0x4000) {
    prefix[0] = std::uint8_t(0x40 | n >> 8);
    prefix[1] = std::uint8_t(n);
    len = 2;
  } else if (n < 0x40000000) {
    prefix[0] = std::uint8_t(0x80 | n >> 24);
    prefix[1] = std::uint8_t(n >> 16);
    prefix[2] = std::uint8_t(n >> 8);
    prefix[3] = std::uint8_t(n);
    len = 4;
  } else {
    fail("vector too long to encode");
  }
  std::uint8_t* slot = out.data() + start - 4;
  std::memcpy(slot, prefix, len);
  if (len < 4) {
    std::memmove(slot + len, out.data() + start, n);
    out.resize(out.size() - (4 - len));
  }
}

std::uint8_t Reader::u8() {
  if (pos_ >= data_.size()) bad("ends early");
  return data_[pos_++];
}

std::size_t Reader::varint() {
  std::uint8_t first = u8();
  switch (first >> 6) {
    case 0:
      return first & 0x3f;
    case 1: {
      std::size_t v = std::size_t(first & 0x3f) << 8 | u8();
      if (v < 0x40) bad("vector length not in its shortest form");
      return v;
    }
    case 2: {
      std::size_t v = std::size_t(first & 0x3f) << 24;
      v |= std::size_t(u8()) << 16;
      v |= std::size_t(u8()) << 8;
      v |= u8();
      if (v < 0x4000) bad("vector length not in its shortest form");
      return v;
    }
    default:
      bad("vector length prefix 0b11");
  }
}

ByteView Reader::raw(std::size_t n) {
  if (n > left()) bad("declared length beyond the bytes left");
  auto v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

void Reader::finish() const {
  if (!empty()) bad("bytes after the end");
}

void Reader::bad(const std::string& check) const { fail(shared_->what + ": " + check); }

}  // namespace tarnelo::platform::mls
