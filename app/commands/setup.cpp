// The setup group: what this machine could run, the built-in vault
// templates, the device-link fingerprint and imports.
#include "app/commands/app_commands.hpp"
#include "app/commands/mod.hpp"
#include "app/devicelink/link.hpp"
#include "app/import/import.hpp"
#include "app/profiles/login.hpp"
#include "app/profiles/join.hpp"
#include "app/templates.hpp"
#include "base/codec.hpp"
#include "contracts/conversions.hpp"
#include "runtime/cores.hpp"
#include "runtime/pool.hpp"
#include "base/try.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

// Handed to posix_spawnp below, so the child runs with this program's environment.
extern char** environ;

namespace tarnelo::app {

namespace {

// An optional '+', then at least one digit, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view t) {
  // Only one sign is taken off: "+12" gives 12, "+" is left empty and refused, and "++1" fails at
  // the second sign.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since unsigned overflow would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 just fits (UINT64_MAX), while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Refuses a value whose top bits would be shifted out. The caller must keep bits below 64; 20
// turns MiB into bytes and 10 turns KiB into bytes.
std::optional<std::uint64_t> shift_checked(std::uint64_t v, unsigned bits) {
  if (v > (UINT64_MAX >> bits)) return std::nullopt;
  return v << bits;
}

std::string trim(std::string_view s) { return std::string(base::trim_unicode(s)); }

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. An
// empty file gives an empty text, not nullopt.
std::optional<std::string> read_small_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs nvidia-smi and answers its output; nothing when it cannot run, fails,
// or does not finish within a few seconds.
std::optional<std::string> run_nvidia_smi() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of other children started meanwhile; the copy made on
  // descriptor 1 below does not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Sockets and files the program holds without close-on-exec stay ours.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Writable arrays, because argv takes char* and string literals are const.
  char a0[] = "nvidia-smi", a1[] = "--query-gpu=name,memory.total", a2[] = "--format=csv,noheader,nounits";
  char* argv[] = {a0, a1, a2, nullptr};
  pid_t pid;
  // The program is looked up on PATH. The result is an error number, not -1 with errno.
  int rc = posix_spawnp(&pid, "nvidia-smi", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // Our copy of the write end must be closed, or read would never see the end of the output.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  // One deadline for the whole run, so a child that keeps printing cannot extend it. The steady
  // clock is not moved by changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool timed_out = false;
  char buf[4096];
  while (true) {
    // Rounded down to whole milliseconds, so less than one left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      timed_out = r == 0;
      break;
    }
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Tested before appending, so the text can pass 1 MiB by at most 4095 bytes. Further output is
    // still read and dropped, which keeps the child from blocking on a full pipe.
    if (text.size() < (1 << 20)) text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Killed before the wait below, which would otherwise last as long as the stuck child.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped on timeout too, so no zombie is left; a wait broken by a signal is
  // repeated.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

struct Gpu {
  std::string name;
  std::uint64_t memory_bytes = 0;
  static constexpr std::string_view json_name = "Gpu";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("name", &Gpu::name), base::json::field("memoryBytes", &Gpu::memory_bytes)};
  }
};
// What the first run's model step sizes a local model by; memoryBytes is
// missing where /proc/meminfo cannot be read.
struct HardwareInfo {
  // The system and architecture are fixed values; probe_hardware does not set them.
  std::string os = "linux";
  std::string arch = "x86_64";
  unsigned cpus = 0;
  std::vector<Gpu> gpus;
  std::optional<std::uint64_t> memory_bytes;
  static constexpr std::string_view json_name = "HardwareInfo";
  static constexpr auto json_fields() {
    namespace json = base::json;
    return std::tuple{json::field("os", &HardwareInfo::os), json::field("arch", &HardwareInfo::arch),
                      json::field("cpus", &HardwareInfo::cpus), json::field("gpus", &HardwareInfo::gpus),
                      json::field("memoryBytes", &HardwareInfo::memory_bytes)};
  }
};

HardwareInfo probe_hardware() {
  HardwareInfo h;
  h.cpus = platform::runtime::usable_cores();
  std::vector<Gpu>& gpus = h.gpus;
  if (auto text = run_nvidia_smi()) {
    std::string all = trim(base::utf8_lossy(*text));
    std::istringstream lines(all);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto comma = line.find(',');
      if (comma == std::string::npos) continue;
      // "Some Card, 24576" gives the name "Some Card" and 24576 MiB, which is 25769803776 bytes. A
      // line whose memory is not a plain number is skipped.
      auto mib = parse_unsigned(trim(line.substr(comma + 1)));
      if (!mib) continue;
      auto bytes = shift_checked(*mib, 20);
      if (!bytes) continue;
      gpus.push_back({trim(line.substr(0, comma)), *bytes});
    }
  }
  // Sysfs is read only when nvidia-smi gave no card, so the two sources are never mixed.
  if (gpus.empty()) {
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    // The error_code forms do not throw: a missing directory just gives no entries.
    for (std::filesystem::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    // Directory order is unspecified; sorting gives the cards in a steady order.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      auto text = read_small_file(e / "device" / "mem_info_vram_total");
      if (!text || !base::is_valid_utf8(*text)) continue;
      auto bytes = parse_unsigned(trim(*text));
      // Entries without the file were passed over above; a size of 0 is not listed as a card
      // either.
      if (!bytes || *bytes == 0) continue;
      gpus.push_back({base::utf8_lossy(e.filename().string()), *bytes});
    }
  }
  if (auto meminfo = read_small_file("/proc/meminfo")) {
    std::istringstream lines(*meminfo);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.starts_with("MemTotal:")) continue;
      std::istringstream words(line);
      std::string first, second;
      words >> first >> second;
      // "MemTotal: 16384 kB" yields "16384", shifted by 10 to 16777216 bytes. If it does not
      // parse, the field stays absent, and the loop ends either way.
      if (auto kb = parse_unsigned(second))
        if (auto bytes = shift_checked(*kb, 10)) h.memory_bytes = *bytes;
      break;
    }
  }
  return h;
}

ShellResult<HardwareInfo> hardware_info(AppState&, Empty) {
  // The probe can wait seconds for nvidia-smi, so it runs on the blocking pool; a task that fails
  // there becomes the command's error.
  auto r = platform::runtime::blocking_pool().run(&probe_hardware);
  if (!r) return contracts::unexpected(contracts::error_from_task(r.error().text));
  return std::move(*r);
}

ShellResult<std::vector<TemplateInfo>> template_list(AppState&, Empty) { return builtin_templates(); }

struct PayloadArgs {
  std::string payload;
  static constexpr std::string_view json_name = "PayloadArgs";
  static constexpr auto json_fields() { return std::tuple{base::json::field("payload", &PayloadArgs::payload)}; }
};

// The fingerprint of the key this device will show the linking server, so the
// user can compare it with the one the other device shows.
struct LinkFingerprint {
  std::string fingerprint;
  std::string server;
  static constexpr std::string_view json_name = "LinkFingerprint";
  static constexpr auto json_fields() {
    return std::tuple{base::json::field("fingerprint", &LinkFingerprint::fingerprint),
                      base::json::field("server", &LinkFingerprint::server)};
  }
};

ShellResult<LinkFingerprint> device_link_fingerprint(AppState& state, PayloadArgs args) {
  auto query = parse_link_query(args.payload);
  // Presence is checked first because operator[] below would quietly add an empty value for a
  // missing key.
  if (!query.count("server") || !query.count("code") || !query.count("ephemeralPub"))
    return contracts::unexpected(contracts::bad_request_error("not a device link QR"));
  // The address comes from the scanned payload, so it is checked before anything is fetched from
  // it.
  auto server = contracts::server_url_error(query["server"]);
  TARNELO_TRY(server);
  auto identity = fetch_server_identity(*state.http_client, *server);
  TARNELO_TRY(identity);
  // The keys depend on the server's identity id as well as on the scanned code and key, hence the
  // fetch before this step.
  auto keys = link_scan_keys(state, identity->id, query["code"], query["ephemeralPub"]);
  TARNELO_TRY(keys);
  return LinkFingerprint{keys->fingerprint, *server};
}

using import::ImportArgs;

// Copies a folder, or a Radicale storage's calendars or address books, into
// a vault's local copy; only adds files.
ShellResult<import::ImportReport> import_run(AppState& state, ImportArgs args) { return import::run_import(state, args); }

}  // namespace

TARNELO_BODY(device_link_fingerprint, PayloadArgs, &device_link_fingerprint);
TARNELO_ANSWER(device_link_fingerprint, LinkFingerprint);
TARNELO_BODY(hardware_info, Empty, &hardware_info);
TARNELO_ANSWER(hardware_info, HardwareInfo);
TARNELO_BODY(import_run, ImportArgs, &import_run);
TARNELO_ANSWER(import_run, import::ImportReport);
TARNELO_BODY(template_list, Empty, &template_list);
TARNELO_ANSWER(template_list, std::vector<TemplateInfo>);

}  // namespace tarnelo::app
