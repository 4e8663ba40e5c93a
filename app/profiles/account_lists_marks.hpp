// Safety-number marks between local.db and the account lists.
//
// The messaging engine keeps one mark per account and person in the table
// e2e_verified of <data>/local.db. The account-list sync carries them to the
// identity's other devices: read_verified_marks gathers the marks of the
// list's accounts, merge_verified_marks writes the marks of a list read back,
// the newer mark winning.
//
// Newer means later in time: `at` texts are read as RFC 3339 instants, so a
// mark written with another number of fraction digits or another offset
// still orders right ("…10:00:00.500Z" is after "…10:00:00Z"). A text that
// does not read as a time is older than every time; two such texts compare
// byte by byte.
//
// Each call opens one connection of its own to the local.db that the state
// load made (busy timeout 5000 ms; it never creates the file) and never fails
// its caller: a failing account is logged ("verified marks not read" /
// "verified marks not merged", DEBUG, target tarnelo_lib::mls) and skipped.
// Blocking; safe from any thread.
#pragma once

#include "app/profiles/account_lists.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tarnelo::app {

inline constexpr std::size_t kMaxListMarks = 200;

// < 0 when mark time a is older than b, 0 when the same instant, > 0 newer.
int compare_mark_times(std::string_view a, std::string_view b);

// The marks of the accounts, the newest one per user, at most 200, ordered by
// user. The account of a URL is the URL without its trailing '/'.
std::vector<Mark> read_verified_marks(const std::filesystem::path& data_dir, const std::vector<std::string>& servers);

// Stores every mark in every account unless the account already holds a
// mark of that user that is not older.
void merge_verified_marks(const std::filesystem::path& data_dir, const std::vector<std::string>& servers,
                          const std::vector<Mark>& marks);

}  // namespace tarnelo::app
