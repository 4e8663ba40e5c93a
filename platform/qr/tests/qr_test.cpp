// The QR encoder checked by its readers: pngcheck for the file, zbarimg for
// the code.
#include "qr/qr.hpp"

#include "base/atomic_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarnelo::platform {
namespace {

namespace fs = std::filesystem;
using tarnelo::testing::run_process;
using tarnelo::testing::TempDir;

TEST(QrPng, DecodesAndChecks) {
  TempDir dir;
  auto png = qr::png("abc");
  ASSERT_TRUE(png);
  // 116 × 116 grey: IHDR width and height at bytes 16..23.
  auto be32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
  };
  EXPECT_EQ(be32(*png, 16), 116u);
  EXPECT_EQ(be32(*png, 20), 116u);
  EXPECT_EQ((*png)[25], 0);  // colour type grey
  std::vector<std::uint8_t> iend_crc(png->end() - 4, png->end());
  EXPECT_EQ(iend_crc, (std::vector<std::uint8_t>{0xAE, 0x42, 0x60, 0x82}));
  fs::path file = dir.path() / "abc.png";
  ASSERT_TRUE(tarnelo::base::write_file_atomic(file, std::string(png->begin(), png->end())));
  auto check = run_process({"/usr/bin/pngcheck", file.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  auto decode = run_process({"/usr/bin/zbarimg", "--raw", "-q", file.string()});
  EXPECT_EQ(decode.out, "abc\n");

  // A larger code spans several stored blocks and still decodes.
  std::string text(400, 'x');
  auto big = qr::png(text);
  ASSERT_TRUE(big);
  EXPECT_GT(be32(*big, 16) * be32(*big, 16), 65535u);
  fs::path file2 = dir.path() / "big.png";
  ASSERT_TRUE(tarnelo::base::write_file_atomic(file2, std::string(big->begin(), big->end())));
  EXPECT_EQ(run_process({"/usr/bin/pngcheck", file2.string()}).exit_code, 0);
  EXPECT_EQ(run_process({"/usr/bin/zbarimg", "--raw", "-q", file2.string()}).out, text + "\n");

  // The encoder chooses modes: 30 digits fit version 1 (21 modules, 116
  // pixels) in numeric mode, where byte mode would need version 3; mixed
  // case and punctuation come back exactly.
  for (std::string t : {std::string("012345678901234567890123456789"),
                        std::string("tarnelo://link?server=https%3A%2F%2FA.example&code=0123456789")}) {
    auto code = qr::png(t);
    ASSERT_TRUE(code) << t;
    if (t.front() == '0') {
      EXPECT_EQ(be32(*code, 16), 116u);
    }
    fs::path f = dir.path() / "modes.png";
    ASSERT_TRUE(tarnelo::base::write_file_atomic(f, std::string(code->begin(), code->end())));
    EXPECT_EQ(run_process({"/usr/bin/zbarimg", "--raw", "-q", f.string()}).out, t + "\n");
  }

  auto too_long = qr::png(std::string(5000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "data too long");
}

}  // namespace
}  // namespace tarnelo::platform
