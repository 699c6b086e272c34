#include "input/event_message.h"

#include <algorithm>
#include <utility>

namespace pelto::input {

namespace {

bool isLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == ' ' || c == '_' || c == '-';
}

// The length of the run of label characters at the start of `text`.
std::size_t labelRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && isLabelChar(text[n])) ++n;
  return n;
}

// "^[A-Za-z _-]+(\.|\:)": the label set holds neither "." nor ":", so the
// longest run decides.
bool matchesTitle(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n < line.size() && (line[n] == '.' || line[n] == ':');
}
// "^[A-Za-z _-]+:"
bool matchesSection(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n < line.size() && line[n] == ':';
}
// "^\t[A-Za-z _-]+:"
bool matchesIndentedKey(std::string_view line) {
  return !line.empty() && line[0] == '\t' && matchesSection(line.substr(1));
}
// "^[A-Za-z _-]+:\t"
bool matchesKeyWithTab(std::string_view line) {
  const std::size_t n = labelRun(line);
  return n > 0 && n + 1 < line.size() && line[n] == ':' && line[n + 1] == '\t';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string removeChar(std::string_view s, char drop) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != drop) out.push_back(c);
  }
  return out;
}

void replaceChar(std::string& s, char from, char to) { std::replace(s.begin(), s.end(), from, to); }

// Appends `text` as a key: every "\r" removed, blanks as "_", lower case.
// Written through a pointer in one pass: a message has a few dozen keys and
// values, and appending a byte at a time costs more than the parse.
void appendKeyChars(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* w = out.data() + start;
  for (char c : text) {
    if (c == '\r') continue;
    if (c == ' ') c = '_';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    *w++ = c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// Appends `text` as a value: every "\r" removed, tabs as blanks.
void appendValueChars(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.resize(start + text.size());
  char* w = out.data() + start;
  for (char c : text) {
    if (c == '\r') continue;
    *w++ = c == '\t' ? ' ' : c;
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void toLower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

void storeParsed(LogObject& record, std::vector<Field>& parsed) {
  // Stored in key order, the fields are nearly all appended: the parsed keys
  // are lower case and sort after the record's own, while in message order
  // many would land before others and shift them. Pointers are sorted, not
  // fields; ties keep message order, so the last value of a key wins.
  std::vector<Field*> order;
  order.reserve(parsed.size());
  for (Field& field : parsed) order.push_back(&field);
  std::sort(order.begin(), order.end(), [](const Field* a, const Field* b) {
    const int c = a->key.compare(b->key);
    return c < 0 || (c == 0 && a < b);
  });
  // Room for exactly these fields and the "machine_id" the outputs add:
  // with the record queue full, every byte of a record is memory the
  // process holds ten thousand times, and growing later moves every field.
  record.reserve(record.size() + parsed.size() + 1);
  for (Field* field : order) record.set(field->key, std::move(field->value));
}

std::vector<Field> parseLikeFluentFields(std::string_view message) {
  std::vector<Field> fields;
  fields.reserve(32);  // a logon event's message has about twenty
  std::string prefix;
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = message.find("\r\n", pos);
    const std::string_view line =
        message.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const bool isFirst = first;
    first = false;
    if (isFirst && matchesTitle(line)) {
      std::string title = removeChar(line, '\r');
      while (!title.empty() && title.back() == ':') title.pop_back();
      fields.emplace_back("DescriptionTitle", Value(std::move(title)));
    } else if (const bool withTab = matchesKeyWithTab(line); withTab || matchesIndentedKey(line)) {
      const std::size_t colon = line.find(':');
      const std::string_view name = trimSpace(line.substr(0, colon));
      std::string key;
      if (withTab || prefix.empty()) {
        prefix.assign(name);
      } else {
        appendKeyChars(key, prefix);
        key += '_';
      }
      appendKeyChars(key, name);
      std::string value;
      appendValueChars(value, trimSpace(line.substr(colon + 1)));
      if (!value.empty()) fields.emplace_back(std::move(key), Value(std::move(value)));
    } else if (matchesSection(line)) {
      std::string section(trimSpace(line));
      toLower(section);
      section = removeChar(section, ':');
      while (!section.empty() && section.back() == ' ') section.pop_back();
      section = removeChar(section, '\r');
      replaceChar(section, ' ', '_');
      prefix = std::move(section);
    }
    if (end == std::string_view::npos) break;
    pos = end + 2;
  }
  return fields;
}

LogObject parseLikeFluent(std::string_view message) {
  // Where a key repeats, the last value wins, as it would stored in order.
  return LogObject::fromUnordered(parseLikeFluentFields(message));
}

}  // namespace pelto::input
