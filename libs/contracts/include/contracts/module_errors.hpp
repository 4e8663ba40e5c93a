// The error kind of the search index, kept here so its display texts are the
// same wherever they are shown.
#pragma once

#include "contracts/store.hpp"

#include <string>
#include <variant>

namespace tarnelo::contracts {

struct SearchError {
  enum class Kind { Index, Store, BadQuery, NotAvailable, Corrupt };
  Kind kind;
  std::string text;                  // Index, BadQuery, Corrupt: the text; NotAvailable: the word
  std::optional<StoreError> store;   // Store
};
// "index: …", "store: …", "bad query: …", "<word> search is not available", "corrupt index: …"
std::string search_error_text(const SearchError& e);

}  // namespace tarnelo::contracts
