#include "agent/confirm.hpp"

namespace tarnelo::agent {

void ConfirmRegistry::insert(std::string id, std::string conversation, Slot::Sender sender) {
  std::lock_guard l(m_);
  pending_.insert_or_assign(std::move(id), Entry{std::move(conversation), std::move(sender)});
}

void ConfirmRegistry::remove(const std::string& id) {
  std::optional<Entry> taken;  // closed outside the lock
  std::lock_guard l(m_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  taken.emplace(std::move(it->second));
  pending_.erase(it);
}

bool ConfirmRegistry::answer_confirmation(std::string_view conversation, std::string_view id, bool allow) {
  std::optional<Entry> taken;
  {
    std::lock_guard l(m_);
    auto it = pending_.find(id);
    // A question of another conversation is not this caller's to answer.
    if (it == pending_.end() || it->second.conversation != conversation) return false;
    taken.emplace(std::move(it->second));
    pending_.erase(it);
  }
  return taken->sender.send(allow);
}

std::size_t ConfirmRegistry::open_questions() const {
  std::lock_guard l(m_);
  return pending_.size();
}

std::chrono::steady_clock::duration Confirmer::wait_now() const {
  std::chrono::steady_clock::duration wait = timeout_;
  if (run_end_) {
    const auto now = std::chrono::steady_clock::now();
    wait = std::min(wait, *run_end_ > now ? *run_end_ - now : std::chrono::steady_clock::duration::zero());
  }
  return wait;
}

ConfirmAnswer Confirmer::ask(const ConfirmRequest& request, std::stop_token stop) {
  if (!steps_ || !pending_) return ConfirmAnswer::Unanswered;
  // Either token ends the wait: the caller's, or the run's own.
  std::stop_source either;
  std::stop_callback by_caller(stop, [&] { either.request_stop(); });
  std::stop_callback by_run(stop_, [&] { either.request_stop(); });
  const std::string id = Ulid::generate().str();
  auto [sender, receiver] = ConfirmRegistry::Slot::make();
  pending_->insert(id, conversation_, std::move(sender));
  // Whatever happens below, the question is closed on the way out.
  struct Unregister {
    ConfirmRegistry& r;
    const std::string& id;
    ~Unregister() { r.remove(id); }
  } unregister{*pending_, id};

  ChatStep::Confirm card;
  card.id = id;
  card.action = request.action == ConfirmAction::Delete ? "delete" : "move";
  card.vault = request.vault;
  card.path = request.path;
  card.to = request.to;
  card.rewrites = request.rewrites;
  if (!steps_->send(ChatStep{std::move(card)}, either.get_token())) return ConfirmAnswer::Unanswered;
  auto answer = receiver.recv(either.get_token(), wait_now());
  if (!answer) return ConfirmAnswer::Unanswered;
  return *answer ? ConfirmAnswer::Allowed : ConfirmAnswer::Denied;
}

}  // namespace tarnelo::agent
