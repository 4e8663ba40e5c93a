#include "support/fake_vault_files_cycle.hpp"

#include <set>

namespace tarnelo::testing {

std::map<std::string, std::string> server_tree(const FakeVaultFiles& files, const std::string& vault) {
  std::set<std::string> paths;
  for (const auto& change : files.journal(vault)) {
    std::string op = change.value("op", "");
    std::string path = change.value("path", "");
    if (op == "put") paths.insert(path);
    if (op == "delete") paths.erase(path);
    if (op == "rename") {
      paths.erase(change.value("fromPath", ""));
      paths.insert(path);
    }
  }
  std::map<std::string, std::string> out;
  for (const auto& path : paths) {
    if (!files.file(vault, path)) continue;
    out[path] = files.file_bytes(vault, path).value_or("<lost>");
  }
  return out;
}

std::string device_of_token(const FakeApi& api, const std::string& token) {
  FakeRequest request;
  request.headers.push_back(FakeHeader{"Authorization", "Bearer " + token});
  auto session = api.authorize(request);
  return session ? session->device_id : std::string();
}

std::string missing_chunks_body() {
  return R"({"error":{"code":"missing_chunks","message":"chunks are missing","details":{"missing":[]}}})";
}

}  // namespace tarnelo::testing
