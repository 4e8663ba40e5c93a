// The calendar and contacts group: calendar_list, addressbook_list,
// calendar_events, calendar_put, calendar_delete, calendar_create,
// addressbook_create, calendar_update, contacts_list, contacts_put,
// contacts_delete and contacts_import.
//
// A vault with an open local copy is served from its files (app/calendar);
// any other known vault through its server's calendar and contacts API,
// whose answers are passed on. Writes to a copy state their intent by the
// parent revision: a new item is a create (revision 0) and takes the next
// free name "<stem>-2", "-3", … when its file name is taken; a rewrite or
// delete passes the revision its look-up read, so a change that came in
// between answers conflict "the file changed since you read it" and nothing
// is overwritten. calendar_events answers at most 20,000 events and 8 MiB,
// the earliest; the last event of a cut answer carries "truncated": true.
//
// Threads: each body blocks its caller (a command's task); no lock is held
// across steps.
#pragma once

namespace tarnelo::app {


}  // namespace tarnelo::app
