// The stand-in event log: the functions of the Windows Event Log API
// that the binding uses, over the store of event_log_store.h. The same code
// serves both platforms: on Linux it is the event log itself (event_log.h);
// for Windows it is built into a test-only wevtapi.dll, so that the real
// executable can be run against it under Wine, whose own event log cannot
// deliver events.
//
// What it does the way Windows does, because the binding relies on it:
// handles are opaque pointer-sized values, failures return zero and leave a
// code in the calling thread's last error (setLastEventLogError), rendering
// and formatting answer a size query with ERROR_INSUFFICIENT_BUFFER and the
// size needed, values come as 18 16-byte EVT_VARIANT entries in system
// property order followed by the data they point to, and event handles given
// to a callback are closed when the callback returns. An error is delivered
// to a callback with the code in the event argument.
//
// What it does its own way:
// - Subscriptions take the queries event_log_query.h reads (an invalid one
//   fails with ERROR_EVT_INVALID_QUERY and leaves its details for
//   EvtGetExtendedStatus), no remote session, and either a callback or a
//   signal event, not both. A callback subscription has a thread of its own
//   that polls the channel's file for new lines every 20 ms (a read that
//   returns nothing costs little, and the delay bounds how late an event
//   arrives); EvtClose stops and joins it, EvtCancel only asks it to stop. A
//   signal subscription is read by EvtNext on the caller's thread; one
//   thread for all of them looks at their files every 20 ms (100 ms once
//   none changed for a second) and raises
//   (raiseSignalEvent, signal_event.h) the signal of each whose file changed
//   since it was read. EvtNext fails with ERROR_INVALID_DATA for a line that
//   does not decode (a call of its own, which takes that line). With
//   PELTO_EVENTLOG_NEXT_LIMIT set to N, an EvtNext asking for more than N
//   events fails with RPC_S_INVALID_BOUND after moving past them, as older
//   Windows does past its size limit. A
//   subscription after a bookmark that holds no position in the channel
//   starts at the oldest record, so nothing is skipped. For a callback, a
//   line that does not decode is reported as ERROR_INVALID_DATA, a file that
//   cannot be read as ERROR_READ_FAULT (once until reading works again).
// - EvtSubscribeStrict after a bookmark: a bookmarked record that is not in
//   the channel fails the subscription with ERROR_NOT_FOUND, and a channel
//   found cleared under the subscription is reported to the callback as
//   ERROR_EVT_QUERY_RESULT_STALE, by EvtNext of a signal subscription as
//   its failure (the reading goes on from its start).
//   Clearing (eventstore::clearChannel) starts the record ids again at 1.
// - Bookmark XML that does not read as a bookmark list fails with
//   ERROR_INVALID_DATA.
// - Publisher metadata is known from the events read: a provider whose last
//   event read in this process was written with metadata can be opened;
//   one written without it, or never seen, fails with ERROR_FILE_NOT_FOUND.
//   Texts: the event's message (also for the message-id form), levels 0 to
//   5 ("Information" for 0, as audit events show), the standard opcodes, a
//   few Security task categories, the event's keyword names, the channel
//   and the provider name. A text the provider lacks fails with
//   ERROR_EVT_MESSAGE_NOT_FOUND.
// - Event XML has the system's layout: <System> with the user's SID as
//   <Security UserID='...'/> when the event has one (also value 16, as a
//   binary SID), <EventData> with the event's named data, or its message as
//   the one unnamed <Data> when it has none, and for a forwarded event
//   <RenderingInfo> with the texts formatted as above.
// - EvtGetExtendedStatus gives the details of the thread's last invalid
//   query.
#pragma once

#include "platform/event_log.h"

namespace pelto::platform {

// The stand-in functions.
EventLogFunctions standInEventLogFunctions();

}  // namespace pelto::platform
