/*
 * Decides whom a conversation shows to the user, compares that with who really sits in its MLS
 * group, and lists the group's members by identity. The server's conversation list yields the
 * people shown. Before a Welcome is joined, the group is replayed in a scratch storage up to the
 * end of the record stream, and the members found there are checked against the people shown. The
 * caller must do both before the real join, since neither step changes the engine's own group. The
 * roster, by contrast, reads the group already joined.
 */
#include "e2e/roster.hpp"

#include "e2e/groups.hpp"
#include "e2e/membership.hpp"
#include "e2e/mentions.hpp"

#include "base/codec.hpp"
#include "base/path_segment.hpp"

#include <mls/messages.hpp>
#include <mls/storage.hpp>

#include <ctime>
#include <map>

#include <set>

namespace tarnelo::e2e {

namespace mls = platform::mls;

// The first entry with a matching id decides. A list that is no array, an id that is not found and
// a direct conversation without its other person all give nullopt, which callers treat as not
// listed.
std::optional<ShownConversation> shown_in_list(const nlohmann::json& list, std::string_view conversation) {
  if (!list.is_array()) return std::nullopt;
  for (const auto& entry : list) {
    if (json_string_field(entry, "id") != conversation) continue;
    ShownConversation out;
    out.kind = json_string_field(entry, "kind").value_or("");
    auto records = entry.find("records");
    // Anything but a JSON true, a missing field included, means no readable copy on the server, so
    // the server member then counts as unshown.
    out.records = records != entry.end() && records->is_boolean() && records->get<bool>();
    if (out.kind == "direct") {
      // Exactly its two people: the user and `with`, whatever else is listed.
      auto with = json_string_field(entry, "with");
      if (!with || with->empty()) return std::nullopt;
      out.users.push_back(*with);
      return out;
    }
    auto members = entry.find("members");
    if (members != entry.end() && members->is_array())
      for (const auto& m : *members)
        if (auto user = json_string_field(m, "user")) out.users.push_back(std::move(*user));
    return out;
  }
  return std::nullopt;
}

// A failed call or a malformed answer is an error, kept apart from nullopt: only a well-formed
// list may say that the conversation is not shown.
E2eResult<std::optional<ShownConversation>> shown_conversation(MlsServer& server, std::string_view vault,
                                                               std::string_view conversation) {
  auto list = server.call("GET", "/vaults/" + base::path_segment(vault) + "/messages/conversations", std::nullopt);
  if (!list) return fail(list.error());
  if (!list->is_array()) return fail(E2eError::transport("the server's conversation list is not a JSON array"));
  return shown_in_list(*list, conversation);
}

E2eResult<std::vector<mls::MemberInfo>> unshown_members(E2eEngine& engine, const std::vector<mls::MemberInfo>& members,
                                                        const std::optional<ShownConversation>& shown) {
  std::set<std::string> allowed;
  if (const auto* d = std::get_if<DeviceMember>(&engine.own_member())) allowed.insert(d->cert.identityPub);
  // Without a shown conversation only this user's own identity is allowed, so everyone else in the
  // group is returned.
  if (shown) {
    if (shown->records) allowed.insert("server");
    for (const auto& user : shown->users) {
      auto key = stored_identity_key(engine, user);
      if (!key) return fail(key.error());
      // A shown user with no stored key adds nothing here, so their devices come out as unshown.
      if (*key) allowed.insert(**key);
    }
  }
  std::vector<mls::MemberInfo> out;
  for (const auto& m : members) {
    // A member whose identity cannot be read counts as unshown too.
    auto identity = member_identity(m);
    if (!identity || !allowed.contains(*identity)) out.push_back(m);
  }
  return out;
}

namespace {

// What a look ahead at the stream takes at most: a server that sends more
// is not followed further.
constexpr std::size_t kMaxLookAheadPages = 5000;
// Checked between pages, against decoded commit bytes only, so the last page read may exceed it.
constexpr std::size_t kMaxLookAheadCommitBytes = 64u << 20;

}  // namespace

// Gives nullopt when the Welcome cannot be opened, and an error when the stream cannot be read.
E2eResult<std::optional<std::vector<mls::MemberInfo>>> members_after_stream(E2eEngine& engine, MlsServer& server,
                                                                           const std::string& base, ByteView welcome) {
  using Out = std::optional<std::vector<mls::MemberInfo>>;
  mls::MemoryStorage scratch;
  try {
    std::vector<std::pair<Bytes, Bytes>> packages;
    const std::string prefix = "key_package/";
    for (auto& [key, value] : engine.storage().list())
      if (key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin()))
        packages.emplace_back(std::move(key), std::move(value));
    scratch.install(std::move(packages));
  } catch (const std::exception& e) {
    return fail(E2eError::internal(e.what()));
  }
  auto group = mls::Group::join(scratch, welcome);
  if (!group) return Out();
  // The commits of the stream, by the epoch they leave.
  std::multimap<std::uint64_t, Bytes> commits;
  std::size_t kept = 0;
  std::optional<std::string> after;
  for (std::size_t pages = 0; pages < kMaxLookAheadPages && kept < kMaxLookAheadCommitBytes; ++pages) {
    std::string path = base + "/stream";
    if (after) path += "?after=" + base::percent_encode_component(*after);
    auto page = server.call("GET", path, std::nullopt);
    if (!page) return fail(page.error());
    if (!page->is_object()) return fail(E2eError::transport("the server's record page is not a JSON object"));
    auto items = page->find("items");
    std::optional<std::string> last;
    if (items != page->end() && items->is_array())
      for (const auto& r : *items) {
        // Taken from every record, before the kind is checked, so a page without commits still
        // moves the reading on. The order is that of text, as for the stored cursor.
        if (auto seq = json_string_field(r, "seq"); seq && (!last || *seq > *last)) last = seq;
        if (json_string_field(r, "kind") != "commit") continue;
        auto bytes = decode_base64url(json_string_field(r, "data").value_or(""));
        if (!bytes) continue;
        try {
          auto msg = mls::decode_message(*bytes);
          const auto* pub = std::get_if<mls::PublicMessage>(&msg.body);
          if (!pub || pub->content.content_type() != mls::ContentType::commit) continue;
          // A group joined at epoch 7 already contains the commit that left epoch 6, so only
          // commits from 7 on are kept.
          if (pub->content.epoch < group->epoch()) continue;
          kept += bytes->size();
          commits.emplace(pub->content.epoch, std::move(*bytes));
        } catch (const std::exception&) {
        }
      }
    auto more = page->find("more");
    if (more == page->end() || !more->is_boolean() || !more->get<bool>() || !last || last == after) break;
    after = last;
  }
  const auto now = std::uint64_t(std::time(nullptr));
  // Each merge moves the epoch, so the candidates are looked up anew. Joined at 7 with commits for
  // 7, 8 and 10, it merges two and stops at 9. Several commits for one epoch are tried in stream
  // order until one merges.
  for (bool merged = true; merged;) {
    merged = false;
    auto [from, to] = commits.equal_range(group->epoch());
    for (auto it = from; it != to && !merged; ++it) {
      auto out = group->process(it->second, {}, now);
      auto* staged = out ? std::get_if<mls::StagedCommit>(&*out) : nullptr;
      if (!staged) continue;
      // Taken out again: the group as it stood then is what it held.
      if (staged->removes_us) return Out(group->members());
      if (!group->merge_staged(*staged)) continue;
      merged = true;
    }
  }
  return Out(group->members());
}

// Makes one entry per identity, in the order of first appearance: two devices of one person and a
// server give two entries, the first with two device names.
E2eResult<std::vector<RosterEntry>> group_roster(E2eEngine& engine, std::string_view conversation) {
  auto group = load_group(engine, conversation);
  if (!group) return fail(group.error());
  std::vector<RosterEntry> out;
  for (const auto& m : group->members()) {
    auto who = member_from_credential(m.credential, m.signature_key);
    // An unreadable credential is left out here, whereas unshown_members reports what it cannot
    // identify.
    if (!who) continue;
    const auto* device = std::get_if<DeviceMember>(&*who);
    const std::string identity = device ? device->cert.identityPub : std::string("server");
    auto entry = std::find_if(out.begin(), out.end(), [&](const RosterEntry& e) { return e.identityPub == identity; });
    if (entry == out.end()) {
      RosterEntry fresh{identity, std::nullopt, {}};
      if (device) {
        auto user = first_user_of_identity(engine, identity);
        if (!user) return fail(user.error());
        fresh.user = *user;
      }
      out.push_back(std::move(fresh));
      // push_back may move the vector's storage, so the iterator is taken again.
      entry = out.end() - 1;
    }
    entry->devices.push_back(device ? device->cert.name : std::get<ServerMember>(*who).server);
  }
  return out;
}

}  // namespace tarnelo::e2e
