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

namespace {

// Counts what the serializer writes, so the text can be given its whole size
// up front: a growing string would leave pieces of the seeds in the blocks it
// lets go of.
struct SeedByteCounter final : nlohmann::detail::output_adapter_protocol<char> {
  std::size_t n = 0;
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
};

std::string dump_in_place(const nlohmann::ordered_json& doc) {
  constexpr auto kErrors = nlohmann::ordered_json::error_handler_t::replace;
  auto counter = std::make_shared<SeedByteCounter>();
  nlohmann::detail::serializer<nlohmann::ordered_json>(counter, ' ', kErrors).dump(doc, false, false, 0);
  std::string text;
  text.reserve(counter->n);
  nlohmann::detail::serializer<nlohmann::ordered_json>(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                                       kErrors)
      .dump(doc, false, false, 0);
  return text;
}

// An object whose members never move: a growing member list copies them
// (its keys are const), and the copies of a seed would be let go unwiped.
nlohmann::ordered_json object_of(std::size_t members) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return object;
}

}  // namespace

std::string write_link_seeds(const LinkSeeds& seeds) {
  nlohmann::ordered_json doc = object_of(4);
  doc["v"] = seeds.v;
  if (seeds.main) doc["main"] = *seeds.main;
  doc["profiles"] = nlohmann::ordered_json::array();
  for (const auto& p : seeds.profiles) {
    nlohmann::ordered_json o = object_of(6);
    o["id"] = p.id;
    if (p.n) o["n"] = *p.n;
    o["name"] = p.name;
    o["tag"] = p.tag;
    o["phrase"] = std::string(contracts::word_of(p.phrase));
    if (p.seed) o["seed"] = *p.seed;
    doc["profiles"].push_back(std::move(o));
  }
  if (seeds.servers) {
    doc["servers"] = nlohmann::ordered_json::array();
    for (const auto& s : *seeds.servers) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["url"] = s.url;
      o["username"] = s.username;
      if (s.profile) o["profile"] = *s.profile;
      doc["servers"].push_back(std::move(o));
    }
  }
  std::string text = dump_in_place(doc);
  // The tree held the seeds as well.
  if (seeds.main) wipe_text(doc["main"].get_ref<std::string&>());
  for (auto& o : doc["profiles"])
    if (o.contains("seed")) wipe_text(o["seed"].get_ref<std::string&>());
  return text;
}

namespace {

void wipe_node(base::json::Node& node) {
  wipe_text(node.str);
  for (auto& item : node.items) wipe_node(item);
  for (auto& member : node.members) wipe_node(member.value);
}

// The text's parse tree holds the seeds as well: it is wiped once read.
template <class T>
std::optional<T> read_wiping_tree(std::string_view text) {
  auto node = base::json::parse(text);
  if (!node) return std::nullopt;
  base::json::Reader reader(text);
  std::optional<T> out(std::in_place);
  const bool ok = base::json::ReadTraits<T>::read(*node, *out, reader);
  wipe_node(*node);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<LinkSeeds> read_link_seeds(std::string_view text) { return read_wiping_tree<LinkSeeds>(text); }

std::optional<std::vector<LinkProfile>> read_link_profiles(std::string_view profiles_json) {
  return read_wiping_tree<std::vector<LinkProfile>>(profiles_json);
}

}  // namespace tarnelo::app
