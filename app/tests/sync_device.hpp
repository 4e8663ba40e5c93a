// A device of the headless sync tests: a data directory, a keychain file and
// the real program run on them.
#pragma once

#include "contracts/atomic_file.hpp"
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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
    return tarnelo::contracts::read_file(folder(vault) / path).value_or("<none>");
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
      out[rel] = tarnelo::contracts::read_file(it->path()).value_or("");
    }
    return out;
  }
  nlohmann::json sync(const std::string& vault) const { return ok("sync_now", {{"vault", vault}}); }
};

}  // namespace tarnelo::testing
