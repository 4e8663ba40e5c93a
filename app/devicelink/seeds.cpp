#include "app/devicelink/seeds.hpp"

#include <sodium.h>

namespace tarnelo::app {

void wipe_text(std::string& text) {
  if (!text.empty()) sodium_memzero(text.data(), text.size());
  text.clear();
}

LinkProfile::~LinkProfile() {
  if (seed) wipe_text(*seed);
}

LinkSeeds::~LinkSeeds() {
  if (main) wipe_text(*main);
}

std::string write_link_seeds(const LinkSeeds& seeds) {
  nlohmann::ordered_json doc;
  doc["v"] = seeds.v;
  if (seeds.main) doc["main"] = *seeds.main;
  doc["profiles"] = nlohmann::ordered_json::array();
  for (const auto& p : seeds.profiles) {
    nlohmann::ordered_json o;
    o["id"] = p.id;
    if (p.n) o["n"] = *p.n;
    o["name"] = p.name;
    o["tag"] = p.tag;
    o["phrase"] = std::string(contracts::word_of(p.phrase));
    if (p.seed) o["seed"] = *p.seed;
    doc["profiles"].push_back(std::move(o));
  }
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The tree held the seeds as well.
  if (seeds.main) wipe_text(doc["main"].get_ref<std::string&>());
  for (auto& o : doc["profiles"])
    if (o.contains("seed")) wipe_text(o["seed"].get_ref<std::string&>());
  return text;
}

std::optional<LinkSeeds> read_link_seeds(std::string_view text) {
  auto read = contracts::json::read_text<LinkSeeds>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::vector<LinkProfile>> read_link_profiles(std::string_view profiles_json) {
  auto read = contracts::json::read_text<std::vector<LinkProfile>>(profiles_json);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace tarnelo::app
