// Statement helpers on the engine's connection: every statement is cached,
// bound with ?1… in argument order, and its failure becomes Storage.
#pragma once

#include "e2e/engine.hpp"

namespace tarnelo::e2e::sql {

struct Blob {
  ByteView bytes;
};

inline void bind_one(platform::sqlite::Statement& st, int i, const Blob& b) { st.bind_blob(i, b.bytes); }
inline void bind_one(platform::sqlite::Statement& st, int i, std::nullopt_t) { st.bind_null(i); }
inline void bind_one(platform::sqlite::Statement& st, int i, const std::optional<Bytes>& b) {
  if (b)
    st.bind_blob(i, *b);
  else
    st.bind_null(i);
}
inline void bind_one(platform::sqlite::Statement& st, int i, const std::optional<std::string>& t) {
  if (t)
    st.bind(i, std::string_view(*t));
  else
    st.bind_null(i);
}
template <class T>
void bind_one(platform::sqlite::Statement& st, int i, const T& v) {
  st.bind(i, v);
}

template <class... A>
E2eResult<platform::sqlite::Statement*> prepare(E2eEngine& e, std::string_view text, const A&... args) {
  auto st = e.db().cached(text);
  if (!st) return fail(storage_error(st.error()));
  int i = 0;
  (bind_one(**st, ++i, args), ...);
  return *st;
}

template <class... A>
E2eResult<void> run(E2eEngine& e, std::string_view text, const A&... args) {
  auto st = prepare(e, text, args...);
  if (!st) return fail(st.error());
  auto r = (*st)->run();
  (*st)->reset();
  if (!r) return fail(storage_error(r.error()));
  return {};
}

// The first column of the first row as text; none without a row or for NULL.
template <class... A>
E2eResult<std::optional<std::string>> query_text(E2eEngine& e, std::string_view text, const A&... args) {
  auto st = prepare(e, text, args...);
  if (!st) return fail(st.error());
  auto row = (*st)->step();
  if (!row) return fail(storage_error(row.error()));
  std::optional<std::string> out;
  if (*row && !(*st)->is_null(0)) out = (*st)->text(0);
  (*st)->reset();
  return out;
}

// Every row's first column as text.
template <class... A>
E2eResult<std::vector<std::string>> query_texts(E2eEngine& e, std::string_view text, const A&... args) {
  auto st = prepare(e, text, args...);
  if (!st) return fail(st.error());
  std::vector<std::string> out;
  while (true) {
    auto row = (*st)->step();
    if (!row) return fail(storage_error(row.error()));
    if (!*row) break;
    out.push_back((*st)->text(0));
  }
  (*st)->reset();
  return out;
}

// A row of e2e_messages is a notice this device wrote itself: no record of
// the server's deletes it, nor does a cut-off of the history.
inline constexpr const char* kNotOwnNotice =
    "NOT EXISTS (SELECT 1 FROM e2e_own_notices o WHERE o.account = e2e_messages.account AND "
    "o.conversation = e2e_messages.conversation AND o.id = e2e_messages.id)";

}  // namespace tarnelo::e2e::sql
