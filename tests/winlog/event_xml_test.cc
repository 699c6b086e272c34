/*
 * Checks eventDataFields and renderingTexts against hand-written event XML. Each case is the
 * shared System part kSystem with its own tail appended. The fields lambda flattens the resulting
 * LogObject into one string, so a case's whole outcome is a single comparison.
 */
#include "winlog/event_xml.h"

#include <gtest/gtest.h>

#include <string>

namespace pelto::winlog {
namespace {

// Left open, with no closing Event tag, so each case adds its own tail and may leave the document
// unfinished.
constexpr const char* kSystem =
    "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
    "Name='P'/><EventID>1</EventID><Security UserID='S-1-5-18'/></System>";

TEST(EventXmlTest, EventDataAndUserDataBecomeFields) {
  struct Case {
    const char* name;
    std::string xml;
    std::string json;  // the fields, as the record's JSON would show them
  };
  // Shape: key={inner:value;...} for each field, with a list's items each in brackets; a field
  // whose value is not an object shows as key={}, and list items are read as strings.
  auto fields = [](const LogObject& o) {
    std::string text;
    for (const Field& f : o) {
      text += f.key + "={";
      if (const LogObject* inner = f.value.asObject()) {
        for (const Field& g : *inner) {
          text += g.key + ":";
          if (const std::string* s = g.value.asString()) {
            text += *s;
          } else if (const List* list = g.value.asList()) {
            for (const Value& v : *list) text += "[" + *v.asString() + "]";
          }
          text += ";";
        }
      }
      text += "}";
    }
    return text;
  };
  // The expected texts list keys alphabetically, not in document order: Empty, Q, User, and Binary
  // before Data. Numeric references give UTF-8 (233 becomes C3 A9), an unknown entity stays as
  // written, unnamed Data items gather under Data in order, and the later of two equal names wins.
  const Case cases[] = {
      {"named data, entities and references decoded",
       std::string(kSystem) +
           "<EventData><Data Name='User'>a &amp; b &lt;c&gt; &#233;&#x41;</Data>"
           "<Data Name=\"Empty\"/><Data Name='Q'>&apos;&quot;&bogus;</Data></EventData></Event>",
       "EventData={Empty:;Q:'\"&bogus;;User:a & b <c> \xC3\xA9"
       "A;}"},
      {"unnamed data in order, binary",
       std::string(kSystem) +
           "<EventData><Data>first</Data><Data>second</Data><Binary>0A0B</Binary>"
           "</EventData></Event>",
       "EventData={Binary:0A0B;Data:[first][second];}"},
      {"a later name replaces an earlier one",
       std::string(kSystem) +
           "<EventData><Data Name='X'>1</Data><Data Name='X'>2</Data></EventData></Event>",
       "EventData={X:2;}"},
      {"user data leaves at any depth",
       std::string(kSystem) +
           "<UserData><LogFileCleared xmlns='http://manifests/'><SubjectUserSid>S-1-5-18"
           "</SubjectUserSid><Inner><Channel>Security</Channel></Inner><Empty/></LogFileCleared>"
           "</UserData></Event>",
       "UserData={Channel:Security;Empty:;SubjectUserSid:S-1-5-18;}"},
      {"empty event data", std::string(kSystem) + "<EventData/></Event>", "EventData={}"},
      {"none", std::string(kSystem) + "</Event>", ""},
      {"cut short", std::string(kSystem) + "<EventData><Data Name='X'>1</Da", ""},
  };
  // An empty expected string means no field at all: no EventData or UserData, or text cut off
  // before it closes.
  for (const Case& c : cases) {
    EXPECT_EQ(fields(eventDataFields(c.xml)), c.json) << c.name;
  }
}

TEST(EventXmlTest, RenderingInfoGivesTheForwardedTexts) {
  // The Message in EventData is not the one taken; the RenderingInfo Message is, with &#13; turned
  // into a carriage return and the literal newline and tabs kept; of the two Keywords, only the
  // first comes back.
  const std::string xml =
      std::string(kSystem) +
      "<EventData><Data Name='Message'>not this</Data></EventData>"
      "<RenderingInfo Culture='en-US'><Message>Line one.&#13;\n\tKey:\tvalue</Message>"
      "<Level>Information</Level><Task>Logon</Task><Opcode>Info</Opcode>"
      "<Channel>Security</Channel><Provider>Microsoft Windows security auditing.</Provider>"
      "<Keywords><Keyword>Audit Success</Keyword><Keyword>Classic</Keyword></Keywords>"
      "</RenderingInfo></Event>";
  std::optional<RenderingTexts> texts = renderingTexts(xml);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->Message, "Line one.\r\n\tKey:\tvalue");
  EXPECT_EQ(texts->Level, "Information");
  EXPECT_EQ(texts->Task, "Logon");
  EXPECT_EQ(texts->Opcode, "Info");
  EXPECT_EQ(texts->Channel, "Security");
  EXPECT_EQ(texts->Provider, "Microsoft Windows security auditing.");
  EXPECT_EQ(texts->Keyword, "Audit Success");
  // With no RenderingInfo at all, no texts come back, not empty ones.
  EXPECT_FALSE(renderingTexts(std::string(kSystem) + "<EventData/></Event>").has_value());
}

}  // namespace
}  // namespace pelto::winlog
