#include "e2e/app_messages.hpp"

#include "e2e/membership.hpp"

#include "base/unicode.hpp"

#include <ctime>

namespace tarnelo::e2e {

namespace mls = platform::mls;

E2eResult<void> check_message_rule(const Body& body) {
  if (body.text.size() > kMaxTextBytes) return fail(E2eError::invalid("text is over 16 KB"));
  if (body.refs.size() > kMaxRefs)
    return fail(E2eError::invalid("a message carries at most " + std::to_string(kMaxRefs) + " refs"));
  if (base::trim_unicode(body.text).empty() && body.refs.empty())
    return fail(E2eError::invalid("a message needs text or a ref"));
  return {};
}

E2eResult<Bytes> encrypt_app_message(E2eEngine& engine, std::string_view conversation, ByteView plaintext) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  if (!engine.signer()) return fail(E2eError::invalid("this member can only decrypt"));
  auto m = g->encrypt(plaintext, engine.signer()->signer);
  if (!m) return fail(E2eError::internal(m.error().message));
  return std::move(*m);
}

namespace {

E2eResult<IncomingOutcome> process_message(E2eEngine& engine, std::string_view conversation, ByteView bytes,
                                           bool application_only) {
  auto g = load_group(engine, conversation);
  if (!g) return fail(g.error());
  mls::MlsMessage msg;
  try {
    msg = mls::decode_message(bytes);
  } catch (const std::exception& e) {
    return fail(E2eError::invalid(e.what()));
  }
  const auto* pub = std::get_if<mls::PublicMessage>(&msg.body);
  const auto* priv = std::get_if<mls::PrivateMessage>(&msg.body);
  if (!pub && !priv) return fail(E2eError::invalid("not a group message"));
  const mls::ContentType type = pub ? pub->content.content_type() : priv->content_type;
  if (application_only && type != mls::ContentType::application)
    return fail(E2eError::invalid("not an application message"));
  const Bytes& gid = pub ? pub->content.group_id : priv->group_id;
  if (gid != Bytes(conversation.begin(), conversation.end())) return fail(E2eError::invalid("message for another group"));
  const std::uint64_t epoch = pub ? pub->content.epoch : priv->epoch;
  const bool commit = type == mls::ContentType::commit;
  if (commit && epoch < g->epoch()) return IgnoredIncoming{};
  auto out = g->process(bytes, {}, std::uint64_t(std::time(nullptr)));
  if (!out) {
    // A message a few epochs ahead waits for its commits; one further ahead
    // than any real delay is junk, and holding it would crowd out real ones.
    if (epoch > g->epoch() && epoch - g->epoch() <= kHeldEpochsAhead)
      return fail(E2eError::stale_epoch("message at epoch " + std::to_string(epoch) + ", member at " +
                                        std::to_string(g->epoch())));
    return fail(E2eError::invalid(out.error().message));
  }
  if (auto* app = std::get_if<mls::ApplicationMessage>(&*out)) {
    auto who = member_from_credential(app->sender.credential, app->sender.signature_key);
    if (!who) return fail(who.error());
    return AppIncoming{std::move(app->plaintext), std::move(*who)};
  }
  if (auto* staged = std::get_if<mls::StagedCommit>(&*out)) {
    for (const auto& added : staged->added)
      if (auto who = member_from_credential(added.credential, added.signature_key); !who) return fail(who.error());
    // A leaf renewed by an update stays the member it was: a device holding
    // certificates of two identities cannot become the other one in the
    // group of the first.
    for (const auto& [was, will] : staged->changed) {
      auto before = member_from_credential(was.credential, was.signature_key);
      auto after = member_from_credential(will.credential, will.signature_key);
      if (!after) return fail(after.error());
      if (!before || member_key(*before) != member_key(*after) ||
          member_identity(was) != member_identity(will))
        return fail(E2eError::invalid("a commit makes a member of the group someone else"));
    }
    CommitIncoming done{staged->removes_us, g->members(), {}, std::nullopt, {}};
    for (const auto& gone : staged->removed) {
      auto was = member_from_credential(gone.credential, gone.signature_key);
      if (!was) continue;
      for (const auto& added : staged->added)
        if (auto now = member_from_credential(added.credential, added.signature_key);
            now && member_key(*now) == member_key(*was)) {
          done.replaced.push_back(gone);
          break;
        }
    }
    if (!staged->own) {
      // Refused before anything merges: the group stays as it was.
      if (auto r = check_commit_adds(done.before, staged->committer, staged->added); !r) return fail(r.error());
      done.committer = staged->committer;
    }
    if (!staged->own && g->has_pending()) {
      // Another member's commit won this epoch: ours can never merge. Only a
      // commit that checked out does this, so a forged one cannot cost us ours.
      if (auto r = g->discard_pending(); !r) return fail(E2eError::internal(r.error().message));
    }
    if (auto r = g->merge_staged(*staged); !r) return fail(E2eError::internal(r.error().message));
    // A commit that removed us leaves the old epoch's state behind.
    done.after = staged->removes_us ? members_after(done.before, staged->removed, staged->added) : g->members();
    return done;
  }
  return IgnoredIncoming{};
}

}  // namespace

E2eResult<IncomingOutcome> process_group_message(E2eEngine& engine, std::string_view conversation, ByteView bytes) {
  return process_message(engine, conversation, bytes, false);
}

E2eResult<AppIncoming> process_application_message(E2eEngine& engine, std::string_view conversation, ByteView bytes) {
  auto out = process_message(engine, conversation, bytes, true);
  if (!out) return fail(out.error());
  auto* app = std::get_if<AppIncoming>(&*out);
  if (!app) return fail(E2eError::invalid("not an application message"));
  return std::move(*app);
}

}  // namespace tarnelo::e2e
