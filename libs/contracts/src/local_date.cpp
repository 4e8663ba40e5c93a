#include "contracts/local_date.hpp"

#include <ctime>

namespace tarnelo::contracts {

std::string today_local_date() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::tzset();
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace tarnelo::contracts
