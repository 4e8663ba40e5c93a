#include "runtime/cores.hpp"

#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace tarnelo::platform::runtime {
namespace {

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The CPUs one cpu.max ("max", or "<quota> <period>" in microseconds)
// leaves, rounded up; nothing when it sets no quota or cannot be read.
std::optional<std::uint64_t> quota_of(const std::string& file) {
  std::istringstream words(first_line(file));
  std::string quota, period;
  words >> quota >> period;
  auto q = whole_number(quota), p = whole_number(period);
  if (!q || !p || *p == 0) return std::nullopt;
  return std::max<std::uint64_t>(1, *q / *p + (*q % *p != 0));
}

// The smallest quota on the way from this process's cgroup (v2) up to the
// root: a slice's quota holds for every group below it.
std::optional<std::uint64_t> quota_cores() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    if (!line.starts_with("0::")) continue;
    std::optional<std::uint64_t> least;
    std::string group = line.substr(3);
    while (true) {
      if (auto q = quota_of("/sys/fs/cgroup" + (group == "/" ? std::string() : group) + "/cpu.max"))
        least = least ? std::min(*least, *q) : *q;
      auto slash = group.rfind('/');
      if (slash == std::string::npos || group == "/") break;
      group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return least;
  }
  return std::nullopt;
}

// The CPUs in this process's affinity mask, with a mask large enough for
// machines of more than CPU_SETSIZE CPUs; 0 when it cannot be read.
std::uint64_t affinity_cores() {
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 0;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    const int error = errno;
    CPU_FREE(set);
    if (got == 0) return static_cast<std::uint64_t>(count);
    if (error != EINVAL) return 0;
  }
  return 0;
}

unsigned count_cores() {
  std::uint64_t n = affinity_cores();
  if (n == 0) n = std::thread::hardware_concurrency();
  if (auto q = quota_cores()) n = n == 0 ? *q : std::min(n, *q);
  return static_cast<unsigned>(std::clamp<std::uint64_t>(n, 1, 1u << 20));
}

}  // namespace

unsigned usable_cores() {
  static const unsigned n = count_cores();
  return n;
}

unsigned bound_malloc_arenas() {
  if (const char* set = std::getenv("MALLOC_ARENA_MAX"); set && *set) return 0;
  const unsigned arenas = std::clamp(2u * usable_cores(), 4u, 16u);
  ::mallopt(M_ARENA_MAX, static_cast<int>(arenas));
  return arenas;
}

}  // namespace tarnelo::platform::runtime
