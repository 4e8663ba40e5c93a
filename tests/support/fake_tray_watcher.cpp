#include "support/fake_tray_watcher.hpp"


namespace tarnelo::testing {

namespace {

std::string script() { return (std::filesystem::path(TARNELO_SOURCE_DIR) / "tests/support/fake_sni_watcher.py").string(); }

// The item path: ayatana registers its object path, others their bus name.
std::pair<std::string, std::string> item_address(const nlohmann::json& registration) {
  const std::string item = registration.value("item", "");
  const std::string sender = registration.value("sender", "");
  if (item.starts_with("/")) return {sender, item};
  return {item, "/StatusNotifierItem"};
}

std::optional<int> node_id(const nlohmann::json& node, const std::string& label) {
  if (!node.is_object()) return std::nullopt;
  if (node.value("label", "") == label) return node.value("id", 0);
  for (const auto& child : node.value("children", nlohmann::json::array()))
    if (auto id = node_id(child, label)) return id;
  return std::nullopt;
}

}  // namespace

FakeTrayWatcher::FakeTrayWatcher() : service_("fake_sni_watcher.py", {"serve"}) {}

std::vector<nlohmann::json> FakeTrayWatcher::registrations() const { return service_.records(); }

std::optional<nlohmann::json> FakeTrayWatcher::read(const nlohmann::json& registration) {
  auto [service, path] = item_address(registration);
  auto r = run_process({"/usr/bin/python3", script(), "read", service, path});
  if (r.exit_code != 0) return std::nullopt;
  auto item = nlohmann::json::parse(r.out, nullptr, false);
  if (item.is_discarded()) return std::nullopt;
  return item;
}

bool FakeTrayWatcher::click(const nlohmann::json& registration, const std::string& label) {
  auto item = read(registration);
  if (!item) return false;
  auto id = node_id((*item)["layout"], label);
  if (!id) return false;
  auto [service, path] = item_address(registration);
  auto r = run_process({"/usr/bin/python3", script(), "click", service, (*item)["Menu"].get<std::string>(),
                        std::to_string(*id)});
  return r.exit_code == 0;
}

}  // namespace tarnelo::testing
