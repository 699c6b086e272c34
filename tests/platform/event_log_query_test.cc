// The stand-in's query dialect: which events a query selects, and where an
// invalid one is reported wrong.
#include "platform/event_log_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelto::platform::eventstore {
namespace {

// Fixed clock for every match: the file-time epoch plus a count of seconds times 10000000, so one
// second is 10000000 ticks and kMinute below is 60 of them.
constexpr std::int64_t kNow = kFileTimeUnixEpoch + 1706544552LL * 10000000;
constexpr std::int64_t kMinute = 60LL * 10000000;

// Builds a Security-channel record whose time lies age ticks before kNow. Every record shares the
// keywords, record id and process id, so only id, level, provider and age tell the three test
// events apart.
EventRecord event(std::uint16_t id, std::uint8_t level, std::string provider,
                  std::int64_t age = 0) {
  EventRecord r;
  r.channel = "Security";
  r.provider = std::move(provider);
  r.eventId = id;
  r.level = level;
  r.fileTime = kNow - age;
  r.keywords = "Audit Failure";
  r.recordId = 7;
  r.processId = 812;
  return r;
}

TEST(EventQueryTest, SelectsTheEventsItsFilterDescribes) {
  // The three events each query is judged on: logon is level 0 and two minutes old, failed is
  // level 2 and ninety minutes old, and service has another provider, level 4 and age zero.
  const EventRecord logon = event(4624, 0, "Microsoft-Windows-Security-Auditing", 2 * kMinute);
  const EventRecord failed = event(4625, 2, "Microsoft-Windows-Security-Auditing", 90 * kMinute);
  const EventRecord service = event(7036, 4, "Service Control Manager");
  struct Case {
    const char* query;
    std::vector<bool> want;  // logon, failed, service
  };
  // timediff counts milliseconds: 3600000 is one hour, so the two-minute logon and the zero-age
  // service pass and the ninety-minute failed event does not. A Query's Path is compared without
  // case ('security'), a Select without Path applies, and a Suppress removes from the result what
  // it matches.
  const Case cases[] = {
      {"*", {true, true, true}},
      {"  ", {true, true, true}},
      {"Event", {true, true, true}},
      {"*[System[EventID=4624]]", {true, false, false}},
      {"*[System[(EventID=4624 or EventID=4625) and Level<=3]]", {true, true, false}},
      {"*[System[EventID!=4624]]", {false, true, true}},
      {"*[System[EventID>4624 and EventID<7036]]", {false, true, false}},
      {"*[System[EventID>=4625]]", {false, true, true}},
      {"*[System[Provider[@Name='Service Control Manager']]]", {false, false, true}},
      {"*[System[Provider[@Name=\"Service Control Manager\"] or Level=0]]", {true, false, true}},
      {"*[System[TimeCreated[timediff(@SystemTime) <= 3600000]]]", {true, false, true}},
      {"*[System[EventID=4625 and TimeCreated[timediff(@SystemTime) > 3600000]]]",
       {false, true, false}},
      {"*[System[band(Keywords,4503599627370496)]]", {true, true, true}},
      {"*[System[band(Keywords,9007199254740992)]]", {false, false, false}},
      {"*[System/EventID=7036]", {false, false, true}},
      {"Event[System[Execution[@ProcessID=812]]]", {true, true, true}},
      {"*[System[Level=0x2]]", {false, true, false}},
      // Names the event lacks select nothing, as on Windows.
      {"*[System[EventId=4624]]", {false, false, false}},
      {"*[System[Provider[@Nom='x']]]", {false, false, false}},
      {"<QueryList><Query Id='0' Path='Security'><Select Path='Security'>*[System[Level&lt;=2]]"
       "</Select></Query></QueryList>",
       {true, true, false}},
      {"<QueryList>\r\n  <Query Id=\"0\" Path=\"security\">\r\n    <Select>*</Select>\r\n"
       "    <Suppress Path=\"Security\">*[System[EventID=4625]]</Suppress>\r\n  </Query>\r\n"
       "</QueryList>",
       {true, false, true}},
      // Filters of other channels do not apply to this one.
      {"<QueryList><Query Id='0'><Select Path='System'>*</Select></Query></QueryList>",
       {false, false, false}},
      {"<QueryList><Query Id='0'><Select Path='System'>*</Select>"
       "<Select Path='Security'>*[System[EventID=4624]]</Select></Query></QueryList>",
       {true, false, false}},
  };
  // Every query is parsed for the Security channel, so a QueryList whose only Select names System
  // selects nothing here. ASSERT stops at the first query that fails to parse and prints the
  // parser's message.
  for (const Case& c : cases) {
    Result<EventQuery> query = EventQuery::parse(c.query, "Security");
    ASSERT_TRUE(query.ok()) << c.query << ": " << query.error().message();
    std::vector<bool> got = {query->matches(logon, kNow), query->matches(failed, kNow),
                             query->matches(service, kNow)};
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(EventQueryTest, InvalidQueriesSayWhatWasExpectedAndWhere) {
  struct Case {
    const char* query;
    const char* want;
  };
  // Positions count from 1: '*[System[EventID=4624]' is 22 characters, so the missing ']' is
  // reported at 23, just past the end. In the QueryList cases positions run through the whole XML
  // text: the 49 characters of markup before '*[System[' put the bad '<' at 59.
  const Case cases[] = {
      {"*[System[EventID=4624]", "expected \"]\" at position 23"},
      {"*[System[EventID=]]", "expected a number or a quoted text at position 18"},
      {"*[System[(EventID=1 or EventID=2]]", "expected \")\" at position 33"},
      {"*[System[Provider[@Name='x]]]", "unterminated text at position 25"},
      {"System[EventID=1]", "expected \"*\" or \"Event\" at position 1"},
      {"*[System[EventID=1]] and", "unexpected text at position 22"},
      {"*[System[count(EventID)=1]]", "unknown function at position 10"},
      {"*[System[EventID=1 and]]", "expected a name, \"@\" or \"(\" at position 23"},
      {"<QueryList><Query Id='0'><Select Path='Security'>*[System[</Select></Query></QueryList>",
       "expected a name, \"@\" or \"(\" at position 59"},
      {"<QueryList><Query Id='0'><Select Path='Security'>*</Select>",
       "expected \"<\" at position 60"},
      {"<QueryList><Filter/></QueryList>", "expected <Query> at position 12"},
  };
  // Every failure carries kInvalidQuery and the same system code 15001 whatever its position, so
  // only the message differs between cases.
  for (const Case& c : cases) {
    Result<EventQuery> query = EventQuery::parse(c.query, "Security");
    ASSERT_FALSE(query.ok()) << c.query;
    EXPECT_EQ(query.error().message(), c.want) << c.query;
    EXPECT_EQ(query.error().code(), ErrorCode::kInvalidQuery);
    EXPECT_EQ(query.error().systemCode(), 15001);
  }
}

}  // namespace
}  // namespace pelto::platform::eventstore
