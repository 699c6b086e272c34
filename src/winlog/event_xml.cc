/*
 * Scans event XML as plain text for a few elements without building a tree. elementAt finds where
 * an element's tag, attributes and content lie by counting nested tags of the same name. nextChild
 * and findElement locate the elements it reads, and decodeText expands entities in the text found.
 * eventDataFields and renderingTexts walk the children of EventData, UserData and RenderingInfo
 * with these helpers. Every Element is a set of views into the caller's string, so that string
 * must outlive them.
 */
#include "winlog/event_xml.h"

#include <charconv>
#include <utility>

#include "common/text_encoding.h"

namespace pelto::winlog {

namespace {

// Views into the scanned string; end is an offset in that same string, used to resume the scan at
// the next sibling.
struct Element {
  std::string_view name;
  std::string_view attributes;
  std::string_view content;  // empty for <a/>
  std::size_t end = 0;       // just past the element
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool endsName(char c) { return isSpace(c) || c == '/' || c == '>'; }

void appendUtf8(std::string& out, std::uint32_t c) {
  // Zero, surrogate halves and values past U+10FFFF cannot be encoded as characters, so they
  // become U+FFFD.
  if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  appendCodePoint(out, static_cast<char32_t>(c));
}

// The text with its entities and character references decoded; an
// unknown or malformed reference stays as it is.
std::string decodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each pass copies up to the next '&' and decodes one reference: "a&amp;b&#x41;&zz;" gives
  // "a&bA&zz;", the unknown &zz; staying as text.
  for (;;) {
    const std::size_t amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) return out;
    text.remove_prefix(amp);
    const std::size_t semi = text.find(';');
    // With no ';' left the reference is empty, which matches no name and is too short to be
    // numeric, so the '&' is kept.
    const std::string_view ref =
        semi == std::string_view::npos ? std::string_view() : text.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"apos", '\''}, {"quot", '"'}};
    bool decoded = false;
    for (auto [name, c] : kNamed) {
      if (ref == name) {
        out += c;
        decoded = true;
      }
    }
    // ref[1] is only read once the size check shows it exists; "&#x;" leaves no digits and
    // "&#12a;" fails the full-length check, so both stay as text.
    if (!decoded && ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string_view digits = ref.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) {
        appendUtf8(out, code);
        decoded = true;
      }
    }
    if (decoded) {
      text.remove_prefix(semi + 1);
    } else {
      // Only the '&' is consumed, so the rest is scanned again as text and a later '&' in it can
      // still be decoded.
      out += '&';
      text.remove_prefix(1);
    }
  }
}

// The element whose "<" is at `open`, or none when the XML is cut short.
std::optional<Element> elementAt(std::string_view xml, std::size_t open) {
  // The name runs to the first space, '/' or '>'; "<>" or "< " yields an empty name and no
  // element.
  std::size_t p = open + 1;
  while (p < xml.size() && !endsName(xml[p])) ++p;
  Element e;
  e.name = xml.substr(open + 1, p - open - 1);
  if (e.name.empty()) return std::nullopt;
  // The tag ends at the first ">" outside a quoted attribute value.
  const std::size_t attributesStart = p;
  char quote = 0;
  // Tracking the open quote keeps a '>' inside a value such as Name='a>b' from ending the tag.
  for (; p < xml.size(); ++p) {
    if (quote != 0) {
      if (xml[p] == quote) quote = 0;
    } else if (xml[p] == '\'' || xml[p] == '"') {
      quote = xml[p];
    } else if (xml[p] == '>') {
      break;
    }
  }
  if (p >= xml.size()) return std::nullopt;
  // For <a/> the '/' before '>' marks the element closed; it is dropped from the attributes and
  // content stays empty.
  const bool selfClosing = xml[p - 1] == '/';
  e.attributes = xml.substr(attributesStart, p - attributesStart - (selfClosing ? 1 : 0));
  if (selfClosing) {
    e.end = p + 1;
    return e;
  }
  // The matching end tag, counting elements of the same name inside.
  const std::size_t contentStart = p + 1;
  // depth counts open elements of the same name: in <a><a>x</a></a> the first </a> closes the
  // inner one (depth 1 to 0) and the second ends this element.
  int depth = 0;
  std::size_t at = contentStart;
  for (;;) {
    at = xml.find('<', at);
    if (at == std::string_view::npos) return std::nullopt;
    const bool closing = at + 1 < xml.size() && xml[at + 1] == '/';
    const std::size_t nameStart = at + (closing ? 2 : 1);
    // The name must be followed by a space, '/' or '>', so <ab> and </ab> do not count while
    // looking for </a>; the bounds check keeps the index inside the XML.
    const bool sameName = xml.substr(nameStart, e.name.size()) == e.name &&
                          nameStart + e.name.size() < xml.size() &&
                          endsName(xml[nameStart + e.name.size()]);
    if (sameName && closing) {
      if (depth == 0) {
        const std::size_t close = xml.find('>', at);
        if (close == std::string_view::npos) return std::nullopt;
        e.content = xml.substr(contentStart, at - contentStart);
        e.end = close + 1;
        return e;
      }
      --depth;
    } else if (sameName) {
      const std::size_t close = xml.find('>', at);
      if (close == std::string_view::npos) return std::nullopt;
      // A nested <a/> closes itself and adds no depth.
      if (xml[close - 1] != '/') ++depth;
    }
    ++at;
  }
}

// The next child element of `content` from `from` on; comments,
// processing instructions and text between elements are passed over.
std::optional<Element> nextChild(std::string_view content, std::size_t from) {
  std::size_t at = from;
  for (;;) {
    at = content.find('<', at);
    // A '<' as the last character cannot start a child.
    if (at == std::string_view::npos || at + 1 >= content.size()) return std::nullopt;
    const char next = content[at + 1];
    // Comments, processing instructions and end tags are stepped over by one character; the next
    // find moves on to the following '<'.
    if (next == '!' || next == '?' || next == '/') {
      ++at;
      continue;
    }
    return elementAt(content, at);
  }
}

// The first element named `name` anywhere in `xml`.
std::optional<Element> findElement(std::string_view xml, std::string_view name) {
  std::size_t at = 0;
  // Built by appending: "<" + name trips a false -Wrestrict in GCC 12.
  std::string open(1, '<');
  open.append(name);
  // A match is only taken when the name is complete, so searching for Data passes over <DataItem>
  // and finds <Data>.
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t after = at + open.size();
    if (after < xml.size() && endsName(xml[after])) return elementAt(xml, at);
    at = after;
  }
  return std::nullopt;
}

// The decoded value of attribute `name`, or none.
std::optional<std::string> attributeValue(std::string_view attributes, std::string_view name) {
  std::size_t at = 0;
  while ((at = attributes.find(name, at)) != std::string_view::npos) {
    // The name must follow whitespace, so Name does not match inside MyName; the attribute text
    // begins where the tag name ended, at that whitespace.
    const bool startsWord = at > 0 && isSpace(attributes[at - 1]);
    std::size_t p = at + name.size();
    while (p < attributes.size() && isSpace(attributes[p])) ++p;
    if (startsWord && p < attributes.size() && attributes[p] == '=') {
      ++p;
      while (p < attributes.size() && isSpace(attributes[p])) ++p;
      // An unquoted value is not read; the search goes on past this name.
      if (p < attributes.size() && (attributes[p] == '\'' || attributes[p] == '"')) {
        const std::size_t close = attributes.find(attributes[p], p + 1);
        if (close == std::string_view::npos) return std::nullopt;
        return decodeText(attributes.substr(p + 1, close - p - 1));
      }
    }
    at += name.size();
  }
  return std::nullopt;
}

bool holdsElements(std::string_view content) {
  for (std::size_t at = content.find('<'); at != std::string_view::npos;
       at = content.find('<', at + 1)) {
    // Any '<' other than a comment or processing instruction, end tags included, counts as markup.
    if (at + 1 < content.size() && content[at + 1] != '!' && content[at + 1] != '?') return true;
  }
  return false;
}

// Every text-only element under `content`, at any depth, by name.
void collectLeaves(std::string_view content, LogObject& out) {
  std::size_t at = 0;
  // Nested elements are flattened: <A><B>x</B></A> gives the key B, and a later leaf of the same
  // name replaces an earlier one.
  while (std::optional<Element> child = nextChild(content, at)) {
    if (holdsElements(child->content)) {
      collectLeaves(child->content, out);
    } else {
      // Leaf content is the raw text between its tags, so entities are decoded here.
      out.set(child->name, Value(decodeText(child->content)));
    }
    at = child->end;
  }
}

}  // namespace

// Only the first EventData and the first UserData element are read.
LogObject eventDataFields(std::string_view xml) {
  LogObject fields;
  if (std::optional<Element> eventData = findElement(xml, "EventData")) {
    LogObject data;
    List unnamed;
    std::size_t at = 0;
    while (std::optional<Element> child = nextChild(eventData->content, at)) {
      // Children of EventData other than Data and Binary are ignored.
      if (child->name == "Data") {
        std::string value = decodeText(child->content);
        if (std::optional<std::string> name = attributeValue(child->attributes, "Name")) {
          data.set(*name, Value(std::move(value)));
        } else {
          unnamed.emplace_back(std::move(value));
        }
      } else if (child->name == "Binary") {
        data.set("Binary", Value(decodeText(child->content)));
      }
      at = child->end;
    }
    // The list is only added when some Data element lacked a Name attribute.
    if (!unnamed.empty()) data.set("Data", Value(std::move(unnamed)));
    fields.set("EventData", Value(std::move(data)));
  }
  if (std::optional<Element> userData = findElement(xml, "UserData")) {
    LogObject data;
    collectLeaves(userData->content, data);
    fields.set("UserData", Value(std::move(data)));
  }
  return fields;
}

std::optional<RenderingTexts> renderingTexts(std::string_view xml) {
  std::optional<Element> info = findElement(xml, "RenderingInfo");
  if (!info) return std::nullopt;
  RenderingTexts texts;
  std::size_t at = 0;
  // Unknown children are skipped; a repeated one replaces the earlier text.
  while (std::optional<Element> child = nextChild(info->content, at)) {
    std::string* field = child->name == "Message"    ? &texts.Message
                         : child->name == "Level"    ? &texts.Level
                         : child->name == "Task"     ? &texts.Task
                         : child->name == "Opcode"   ? &texts.Opcode
                         : child->name == "Channel"  ? &texts.Channel
                         : child->name == "Provider" ? &texts.Provider
                                                     : nullptr;
    if (field != nullptr) {
      *field = decodeText(child->content);
    } else if (child->name == "Keywords") {
      // Only the first child element of Keywords is taken, whatever its name.
      if (std::optional<Element> keyword = nextChild(child->content, 0)) {
        texts.Keyword = decodeText(keyword->content);
      }
    }
    at = child->end;
  }
  // A RenderingInfo with none of these children still yields a value with every text empty;
  // ConvertEvent then takes that path and formats nothing.
  return texts;
}

}  // namespace pelto::winlog
