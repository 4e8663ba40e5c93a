// Free/busy publishing: the own vault's calendar Calendar/Busy carries one
// busy event for every event of every shared vault kept on this device.
//
//   shared vault S, Calendar/Work/standup.ics          own vault, Calendar/Busy/
//     VEVENT UID:standup                        ──►    <S id>-<key>.ics
//       DTSTART;TZID=…, DTEND, RRULE, EXDATE,            VTIMEZONEs of the source
//       SUMMARY, LOCATION, attendees, alarms…            VEVENT UID:busy-<S id>-<key>
//     VEVENT RECURRENCE-ID (moved)                          DTSTART, DTEND (or DURATION),
//                                                          RRULE/RDATE/EXDATE as they were,
//                                                          SUMMARY "Busy (<S name>)"
//                                                        VEVENT RECURRENCE-ID, own times
//
// <key> is 32 hex characters of the BLAKE3 hash of the source file's path
// and the UID: a name any file system takes whatever the UID holds, and
// distinct for one UID in two calendars. Free time is not busy: transparent
// and cancelled events give no busy event, and a cancelled or transparent
// occurrence becomes an EXDATE of the series.
//
// The own vault is the first record with a local copy whose access record
// says the user owns it; the sources are the other copies the user reaches
// as a member or peer. Each run recomputes every busy file from the source
// events: a file whose text differs from the new one (DTSTAMP lines aside)
// is written, a busy file ("Calendar/Busy/<vault id>-….ics") no source gives
// any more is deleted. A source whose calendars cannot be listed keeps its
// busy files until a run can list it again, and files in Calendar/Busy that
// are not busy files are the user's and stay.
//
// Writes and deletes go straight to the own copy's vault store with this
// device's origin. Nothing fails and nothing is logged: every step that
// cannot be done is passed over. Runs inside its caller's task; blocks.
#pragma once

#include "app/state/app_state.hpp"
#include "ical/line.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarnelo::app::freebusy {

struct BusyFile {
  std::string path;
  std::string text;
};

// Whether a finished sync of a vault with this access record republishes:
// no record, or one the user reaches as a member or peer (a shared vault).
bool publishes_after_sync(const std::optional<VaultAccess>& access);

void publish_free_busy(AppState& state);

// The busy file of one parsed calendar object of a source vault, read from
// `source_path` there; none without a master component, without DTSTART,
// or when the event is free (TRANSP:TRANSPARENT) or cancelled.
std::optional<BusyFile> write_busy_calendar(const Ulid& source, std::string_view source_name,
                                            const ical::Component& calendar, std::string_view source_path);

// The text's lines (LF, a final CR dropped) without those that begin with
// "DTSTAMP", joined with LF.
std::string without_dtstamp_lines(std::string_view text);

}  // namespace tarnelo::app::freebusy
