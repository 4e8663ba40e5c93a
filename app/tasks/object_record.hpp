// Reading a record from a JSON object only: the array form that the shared
// reader also accepts is refused with "invalid type: sequence, expected
// struct Name", like any other value that is not an object.
//
//   namespace tarnelo::base::json {
//   template <> struct ReadTraits<app::ListArgs> : app::ObjectOnlyRecord<app::ListArgs> {};
//   }
#pragma once

#include "base/json.hpp"

namespace tarnelo::app {

template <class R>
struct ObjectOnlyRecord {
  static bool read(const base::json::Node& n, R& out, base::json::Reader& r) {
    if (!n.is_object()) return r.invalid_type(n, base::json::record_expecting<R>());
    constexpr std::size_t count = std::tuple_size_v<decltype(R::json_fields())>;
    return base::json::detail::read_record_object(n, out, r, std::make_index_sequence<count>{});
  }
  static std::string expecting() { return base::json::record_expecting<R>(); }
};

}  // namespace tarnelo::app
