// Link rewriting around a move, on a real store: what the plan sorts where,
// and how the writes meet other writers.
#include "agent_test_util.hpp"

#include "agent/relink.hpp"

#include <gmock/gmock.h>

namespace tarnelo::agent::test {
namespace {

using ::testing::ElementsAre;

// Reads everywhere but "Secret/", writes everywhere but "Locked/".
class PathAccess final : public RelinkAccess {
 public:
  bool may_read(const VaultId&, std::string_view p) const override { return !p.starts_with("Secret/"); }
  bool may_write(const VaultId&, std::string_view p) const override {
    return may_read({}, p) && !p.starts_with("Locked/");
  }
};

TEST(Relink, PlanSortsPagesAndWritesThem) {
  StoreFixture store;
  store.put("a.md", "# A\n");
  store.put("p.md", "see [[a]]\n");
  store.put("Locked/q.md", "[[a]]\n");
  store.put("Secret/s.md", "[[a]]\n");
  store.put("notes.txt", "[[a]]\n");
  store.put("big.md", "[[a]]\n" + std::string(100, 'x'));
  PathAccess access;

  auto chat = plan_relink(*store.stores, access, nullptr, {}, store.vault, "a.md", "Archive/b.md", false);
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->writes.size(), 2u);
  EXPECT_EQ(chat->writes[0].page, "big.md");
  EXPECT_EQ(chat->writes[1].page, "p.md");
  ASSERT_EQ(chat->blocked.size(), 1u);
  EXPECT_EQ(chat->blocked[0].page, "Locked/q.md");
  EXPECT_EQ(chat->unreadable, 0u);
  auto job = plan_relink(*store.stores, access, nullptr, {}, store.vault, "a.md", "Archive/b.md", true);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->unreadable, 1u);
  auto nothing = plan_relink(*store.stores, access, nullptr, {}, store.vault, "none.md", "x.md", false);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->moves.empty());

  ASSERT_TRUE(store.stores->rename_store_path(store.vault, "a.md", "Archive/b.md", {}));
  auto outcome = apply_relink(*store.stores, std::move(*chat), ChangeOrigin::local());
  EXPECT_EQ(outcome.rewritten.size(), 2u);
  EXPECT_TRUE(outcome.failed.empty());
  EXPECT_EQ(store.text("p.md"), "see [[b]]\n");
  EXPECT_EQ(store.text("Locked/q.md"), "[[a]]\n");
}

// A linking page edited between plan and move keeps the edit: it is
// rewritten from its fresh text, not from the planned one.
TEST(Relink, ALinkingPageEditedAfterThePlanKeepsTheEdit) {
  StoreFixture store;
  store.put("Old/p.md", "[q](q.md) [[r]]\n");
  store.put("r.md", "r\n");
  PathAccess access;
  auto plan = plan_relink(*store.stores, access, nullptr, {}, store.vault, "r.md", "Done/s.md", false);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->writes.size(), 1u);
  store.put("Old/p.md", "edited [[r]]\n");
  ASSERT_TRUE(store.stores->rename_store_path(store.vault, "r.md", "Done/s.md", {}));
  auto outcome = apply_relink(*store.stores, std::move(*plan), ChangeOrigin::local());
  EXPECT_EQ(outcome.rewritten.size(), 1u);
  EXPECT_EQ(store.text("Old/p.md"), "edited [[s]]\n");
}

}  // namespace
}  // namespace tarnelo::agent::test
