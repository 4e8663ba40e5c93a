// A device of the headless sync tests: a data directory, a keychain file and
// the real program run on them.
#pragma once

#include "base/atomic_file.hpp"
#include "support/fake_server_process.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace tarnelo::testing {

struct SyncDevice {
  std::filesystem::path data;
  HeadlessProgram program;
  SyncDevice(const std::filesystem::path& dir, const std::string& name) : data(dir / name), program(data, dir / (name + "-keys.json")) {}
  ProcessResult run(const std::string& command, const nlohmann::json& args) const { return program.run(command, args); }
  nlohmann::json ok(const std::string& command, const nlohmann::json& args) const {
    ProcessResult r = run(command, args);
    EXPECT_EQ(r.exit_code, 0) << command << " " << args.dump() << "\n" << r.out << r.err;
    return last_json_line(r.out);
  }
  std::filesystem::path folder(const std::string& vault) const { return data / "vaults" / vault / "files"; }
  std::string read(const std::string& vault, const std::string& path) const {
    return tarnelo::base::read_file(folder(vault) / path).value_or("<none>");
  }
  void write(const std::string& vault, const std::string& path, const std::string& text) const {
    std::filesystem::create_directories((folder(vault) / path).parent_path());
    std::ofstream(folder(vault) / path, std::ios::binary | std::ios::trunc) << text;
  }
  // The files of the copy that sync: its own data, its trash and symbolic
  // links left out; path → bytes.
  std::map<std::string, std::string> files(const std::string& vault) const {
    std::map<std::string, std::string> out;
    const std::filesystem::path root = folder(vault);
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) {
        it.disable_recursion_pending();
        continue;
      }
      auto rel = std::filesystem::relative(it->path(), root).generic_string();
      if (!it->is_regular_file() || rel.starts_with(".tarnelo/") || rel.starts_with(".trash/")) continue;
      out[rel] = tarnelo::base::read_file(it->path()).value_or("");
    }
    return out;
  }
  nlohmann::json sync(const std::string& vault) const { return ok("sync_now", {{"vault", vault}}); }
};

// `tarnelo --cmd NAME ARGS` of `program` left running as a child, so a test
// can act while it is under way; the caller kills it or waits for it
// (finish_headless).
inline Child start_headless(const HeadlessProgram& program, const std::string& name, const nlohmann::json& args) {
  std::vector<std::string> argv{"/usr/bin/env"};
  for (const auto& [key, value] : program.options.env)
    if (value) argv.push_back(key + "=" + *value);
  for (const std::string& part : {tarnelo_binary().string(), std::string("--cmd"), name, args.dump()})
    argv.push_back(part);
  return start_process(argv);
}

// Waits for a child of start_headless to end: its exit code (-1 when a
// signal ended it) and what it printed.
inline ProcessResult finish_headless(Child& child) {
  ProcessResult r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child.out_fd, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(child.out_fd);
  child.out_fd = -1;
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Waits until the standalone fake at `url` holds `count` requests.
inline bool wait_held(const std::string& url, std::uint64_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fake_held(url).value_or(0) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What an editor does to save: the whole new text in a file of its own
// beside the old one, renamed over it.
inline void save_as_an_editor(const std::filesystem::path& file, const std::string& bytes) {
  const std::filesystem::path swap = file.parent_path() / ("." + file.filename().string() + ".swp");
  { std::ofstream(swap, std::ios::binary | std::ios::trunc) << bytes; }
  std::filesystem::rename(swap, file);
}

// The server's files of the vault, its marker left out.
inline std::map<std::string, std::string> server_files(const FakeServerProcess& fake, const std::string& vault) {
  std::map<std::string, std::string> out;
  auto tree = fake.vault_files(vault);
  if (!tree.is_object()) return out;
  for (const auto& [path, bytes] : tree.items())
    if (!path.starts_with(".tarnelo/")) out[path] = bytes.get<std::string>();
  return out;
}

}  // namespace tarnelo::testing
