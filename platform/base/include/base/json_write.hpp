// Writing a record as the value its json_fields() describe, the reverse of
// the reader in json.hpp: answers declared as records, like arguments.
#pragma once

#include "base/json.hpp"

#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace tarnelo::base::json {

// Writing a record: one member per field, under the field's name; a
// std::optional holding nothing is left out (written as null for a
// field_or_null). A member that is null in one case and absent in another
// is a std::optional of a std::optional: the outer one empty leaves it out,
// the inner one empty writes null (as any std::optional held in a list or
// map does). Members of records and maps, lists, strings, booleans,
// numbers, enumerations (their word), JSON values and types with a
// WriteTraits of their own pass through. Objects come out with their keys
// sorted, as every value of the program is written.
template <class T>
nlohmann::json write_value(const T& value);

namespace detail {
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class = void>
struct has_write_traits : std::false_type {};
template <class T>
struct has_write_traits<T, std::void_t<decltype(WriteTraits<T>::write(std::declval<const T&>()))>> : std::true_type {};
}  // namespace detail

template <class T>
nlohmann::json write_value(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_arithmetic_v<T>) {
    return nlohmann::json(value);
  } else if constexpr (is_optional<T>::value) {
    return value ? write_value(*value) : nlohmann::json();
  } else if constexpr (detail::has_write_traits<T>::value) {
    return WriteTraits<T>::write(value);
  } else if constexpr (has_enum_words<T>::value) {
    for (const auto& [word, v] : EnumWords<T>::words)
      if (v == value) return nlohmann::json(std::string(word));
    return nlohmann::json();
  } else if constexpr (detail::is_vector<T>::value) {
    nlohmann::json out(nlohmann::json::value_t::array);
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    nlohmann::json out(nlohmann::json::value_t::object);
    for (const auto& [key, item] : value) out[key] = write_value(item);
    return out;
  } else {
    static_assert(is_record<T>::value, "no way to write this type");
    nlohmann::json out(nlohmann::json::value_t::object);
    std::apply(
        [&](const auto&... f) {
          [[maybe_unused]] auto put = [&](const auto& field) {
            const auto& member = value.*(field.member);
            if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
              if (member)
                out[std::string(field.name)] = write_value(*member);
              else if (field.null_when_empty)
                out[std::string(field.name)] = nullptr;
            } else {
              out[std::string(field.name)] = write_value(member);
            }
          };
          (put(f), ...);
        },
        T::json_fields());
    return out;
  }
}


}  // namespace tarnelo::base::json
