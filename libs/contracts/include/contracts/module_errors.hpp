// Error kinds of the agent runtime and the search index, kept here so their
// display texts are the same wherever they are shown.
#pragma once

#include "contracts/store.hpp"

#include <string>
#include <variant>

namespace tarnelo::contracts {

struct AgentError {
  enum class Kind { OutOfScope, InvalidArguments, NotFound, OverBudget, Other };
  Kind kind;
  std::string text;
};
// "out of scope: …", "invalid arguments: …", "not found: …", "over budget", or the text.
std::string agent_error_text(const AgentError& e);

struct SearchError {
  enum class Kind { Index, Store, BadQuery, NotAvailable, Corrupt };
  Kind kind;
  std::string text;                  // Index, BadQuery, Corrupt: the text; NotAvailable: the word
  std::optional<StoreError> store;   // Store
};
// "index: …", "store: …", "bad query: …", "<word> search is not available", "corrupt index: …"
std::string search_error_text(const SearchError& e);

}  // namespace tarnelo::contracts
