#include "contracts/module_errors.hpp"

namespace tarnelo::contracts {

std::string search_error_text(const SearchError& e) {
  switch (e.kind) {
    case SearchError::Kind::Index: return "index: " + e.text;
    case SearchError::Kind::Store: return "store: " + (e.store ? store_error_text(*e.store) : e.text);
    case SearchError::Kind::BadQuery: return "bad query: " + e.text;
    case SearchError::Kind::NotAvailable: return e.text + " search is not available";
    case SearchError::Kind::Corrupt: return "corrupt index: " + e.text;
  }
  return e.text;
}

}  // namespace tarnelo::contracts
