#include "platform/event_log_standin.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event_log.h"
#include "platform/event_log_query.h"
#include "platform/event_log_store.h"
#include "platform/signal_event.h"

namespace pelto::platform {

namespace {

using namespace evt;
using eventstore::EventRecord;

Bool fail(Dword code) {
  setLastEventLogError(code);
  return 0;
}
Handle failHandle(Dword code) {
  setLastEventLogError(code);
  return nullptr;
}

// The calling thread's extended status (EvtGetExtendedStatus): the details
// of its last failed query, empty after any other failure. Plain values:
// thread_local objects with destructors are not used.
constexpr std::size_t kExtendedStatusUnits = 256;
thread_local WideChar tExtendedStatus[kExtendedStatusUnits];
thread_local std::size_t tExtendedStatusLength = 0;

void setExtendedStatus(std::string_view text) {
  std::u16string units = eventstore::toUtf16(text);
  tExtendedStatusLength = std::min(units.size(), kExtendedStatusUnits - 1);
  std::copy_n(units.data(), tExtendedStatusLength, tExtendedStatus);
}

constexpr std::chrono::milliseconds kPollInterval{20};
// How often the PullWatch looks while none of its files changed for
// kQuietAfter: a first event after a quiet spell may wait this long, and
// fifty quiet channels cost next to nothing.
constexpr std::chrono::milliseconds kQuietPollInterval{100};
constexpr std::chrono::seconds kQuietAfter{1};
constexpr Dword kActionError = 0;
constexpr Dword kActionDeliver = 1;
constexpr Dword kErrorNotEnoughMemory = 8;
constexpr Dword kErrorReadFault = 30;
constexpr Dword kErrorRpcInvalidBound = 1734;

// The most events one EvtNext of a subscription may ask for before it is
// refused: PELTO_EVENTLOG_NEXT_LIMIT, unlimited when unset or unreadable.
Dword nextLimit() {
  const char* text = std::getenv("PELTO_EVENTLOG_NEXT_LIMIT");
  if (text == nullptr) return ~Dword{0};
  Dword limit = 0;
  const char* end = text + std::strlen(text);
  auto [at, ec] = std::from_chars(text, end, limit);
  return ec == std::errc() && at == end && limit > 0 ? limit : ~Dword{0};
}

// --- Texts ---

std::string fromUtf16(const WideChar* text) {
  std::string out;
  if (text == nullptr) return out;
  auto put = [&](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (const WideChar* p = text; *p != 0; ++p) {
    char32_t c = *p;
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    put(c);
  }
  return out;
}

bool sameChannel(std::string_view a, std::string_view b) {
  return eventstore::channelFileName(a) == eventstore::channelFileName(b);
}

void appendXmlText(std::string& out, std::string_view text, bool attribute) {
  // Runs without a special character are copied whole rather than a byte at
  // a time: the message is most of an event's XML and holds hardly any.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '\'':
        if (attribute) entity = "&apos;";
        break;
      case '"':
        if (attribute) entity = "&quot;";
        break;
    }
    if (entity == nullptr) continue;
    out.append(text.data() + run, i - run);
    out += entity;
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
}

// The current time as a FILETIME: what timediff counts from.
std::int64_t nowFileTime() {
  using namespace std::chrono;
  return eventstore::kFileTimeUnixEpoch +
         duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

// "2024-01-29T16:09:12.1234567Z"
std::string systemTime(std::int64_t fileTime) {
  using namespace std::chrono;
  std::int64_t ticks = fileTime - eventstore::kFileTimeUnixEpoch;
  std::int64_t secs = ticks / 10000000;
  std::int64_t frac = ticks % 10000000;
  if (frac < 0) {
    frac += 10000000;
    --secs;
  }
  sys_seconds t{seconds{secs}};
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%07lldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<long long>(frac));
  return buffer;
}

const char* levelText(unsigned level);
const char* taskText(unsigned task);
const char* opcodeText(unsigned opcode);
std::vector<std::string> keywordNames(std::string_view names);

// What a forwarding host renders into the event: the texts this stand-in
// formats for the event, as that host's own metadata gave them.
void appendRenderingInfo(std::string& x, const EventRecord& r) {
  auto element = [&x](std::string_view name, const char* text) {
    x += '<';
    x += name;
    x += '>';
    if (text != nullptr) appendXmlText(x, text, false);
    x += "</";
    x += name;
    x += '>';
  };
  x += "<RenderingInfo Culture='en-US'>";
  element("Message", r.message.c_str());
  element("Level", levelText(r.level));
  element("Task", taskText(r.task));
  element("Opcode", opcodeText(r.opcode));
  element("Channel", r.channel.c_str());
  element("Provider", r.provider.c_str());
  x += "<Keywords>";
  for (const std::string& name : keywordNames(r.keywords)) element("Keyword", name.c_str());
  x += "</Keywords></RenderingInfo>";
}

std::string eventXml(const EventRecord& r) {
  // Every piece is appended to the one string reserved up front: chains of
  // temporaries joined with "+" would grow and copy a string of their own.
  std::string x;
  x.reserve(640 + r.provider.size() + r.channel.size() + r.computer.size() + r.message.size());
  auto number = [&x](std::uint64_t n) {
    char digits[24];
    x.append(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr -
                                              digits));
  };
  x += "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider "
       "Name='";
  appendXmlText(x, r.provider, true);
  x += "'/><EventID";
  if (r.qualifiers) {
    x += " Qualifiers='";
    number(*r.qualifiers);
    x += "'";
  }
  x += ">";
  number(r.eventId);
  x += "</EventID><Version>";
  number(r.version);
  x += "</Version><Level>";
  number(r.level);
  x += "</Level><Task>";
  number(r.task);
  x += "</Task><Opcode>";
  number(r.opcode);
  x += "</Opcode><Keywords>";
  char mask[32];
  std::snprintf(mask, sizeof mask, "0x%llx",
                static_cast<unsigned long long>(eventstore::keywordMask(r.keywords)));
  x += mask;
  x += "</Keywords><TimeCreated SystemTime='";
  x += systemTime(r.fileTime);
  x += "'/><EventRecordID>";
  number(r.recordId);
  x += "</EventRecordID><Correlation/><Execution ProcessID='";
  number(r.processId);
  x += "' ThreadID='";
  number(r.threadId);
  x += "'/><Channel>";
  appendXmlText(x, r.channel, false);
  x += "</Channel><Computer>";
  appendXmlText(x, r.computer, false);
  x += "</Computer>";
  if (r.userSid.empty()) {
    x += "<Security/>";
  } else {
    x += "<Security UserID='";
    appendXmlText(x, r.userSid, true);
    x += "'/>";
  }
  x += "</System><EventData>";
  if (r.data.empty()) {
    x += "<Data>";
    appendXmlText(x, r.message, false);
    x += "</Data>";
  }
  for (const auto& [name, value] : r.data) {
    x += "<Data Name='";
    appendXmlText(x, name, true);
    x += "'>";
    appendXmlText(x, value, false);
    x += "</Data>";
  }
  x += "</EventData>";
  if (r.forwarded) appendRenderingInfo(x, r);
  x += "</Event>";
  return x;
}

std::vector<std::string> keywordNames(std::string_view names) {
  std::vector<std::string> out;
  while (!names.empty()) {
    std::size_t comma = names.find(',');
    std::string_view name = names.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    names.remove_prefix(comma + 1);
  }
  return out;
}

const char* levelText(unsigned level) {
  static constexpr const char* kLevels[] = {"Information", "Critical",    "Error",
                                            "Warning",     "Information", "Verbose"};
  return level < 6 ? kLevels[level] : nullptr;
}

struct NamedCode {
  unsigned code;
  const char* text;
};

template <std::size_t N>
const char* findText(const NamedCode (&table)[N], unsigned code) {
  for (const NamedCode& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return nullptr;
}

// The standard opcodes every provider shares.
constexpr NamedCode kOpcodes[] = {
    {0, "Info"},  {1, "Start"},  {2, "Stop"},    {3, "DCStart"}, {4, "DCStop"},    {5, "Extension"},
    {6, "Reply"}, {7, "Resume"}, {8, "Suspend"}, {9, "Send"},    {240, "Receive"},
};

// Task categories of the Security channel, the ones operators meet most.
constexpr NamedCode kTasks[] = {
    {12544, "Logon"},
    {12545, "Logoff"},
    {12546, "Account Lockout"},
    {12548, "Special Logon"},
    {12800, "File System"},
    {13568, "Audit Policy Change"},
    {13824, "User Account Management"},
    {13826, "Security Group Management"},
};

const char* taskText(unsigned task) { return findText(kTasks, task); }
const char* opcodeText(unsigned opcode) { return findText(kOpcodes, opcode); }

// --- Value rendering ---

constexpr Dword kTypeNull = 0, kTypeString = 1, kTypeUInt8 = 4, kTypeUInt16 = 6, kTypeUInt32 = 8,
                kTypeUInt64 = 10, kTypeFileTime = 17, kTypeSid = 19, kTypeHexInt64 = 21;
constexpr std::size_t kSystemPropertyCount = 18;
constexpr std::size_t kVariantSize = 16;

// The binary SID of its text form: revision, sub-authority count, the
// identifier authority in 6 big-endian bytes, the sub-authorities as
// 32-bit values. Empty when `text` is not a SID.
std::string binarySid(std::string_view text) {
  if (text.substr(0, 2) != "S-") return "";
  text.remove_prefix(2);
  std::vector<std::uint64_t> parts;
  while (!text.empty()) {
    std::uint64_t part = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), part);
    if (ec != std::errc() || end == text.data()) return "";
    parts.push_back(part);
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    if (text.empty()) break;
    if (text.front() != '-') return "";
    text.remove_prefix(1);
  }
  if (parts.size() < 3 || parts.size() > 17 || parts[0] > 255 || parts[1] >> 48 != 0) return "";
  std::string sid;
  sid += static_cast<char>(parts[0]);
  sid += static_cast<char>(parts.size() - 2);
  for (int shift = 40; shift >= 0; shift -= 8) sid += static_cast<char>(parts[1] >> shift);
  for (std::size_t i = 2; i < parts.size(); ++i) {
    if (parts[i] >> 32 != 0) return "";
    const auto sub = static_cast<std::uint32_t>(parts[i]);
    char bytes[4];
    std::memcpy(bytes, &sub, 4);
    sid.append(bytes, 4);
  }
  return sid;
}

class ValueWriter {
 public:
  explicit ValueWriter(const EventRecord& r)
      : provider_(eventstore::toUtf16(r.provider)),
        channel_(eventstore::toUtf16(r.channel)),
        computer_(eventstore::toUtf16(r.computer)),
        sid_(binarySid(r.userSid)) {}

  std::size_t size() const {
    // The SID first, in 8-byte units, so that the texts stay aligned.
    return kSystemPropertyCount * kVariantSize + (sid_.size() + 7) / 8 * 8 +
           2 * (provider_.size() + channel_.size() + computer_.size() + 3);
  }

  void write(const EventRecord& r, unsigned char* buffer) const {
    std::memset(buffer, 0, size());
    unsigned char* data = buffer + kSystemPropertyCount * kVariantSize;
    auto entry = [&](std::size_t index, std::uint64_t value, Dword count, Dword type) {
      unsigned char* e = buffer + index * kVariantSize;
      std::memcpy(e, &value, 8);
      std::memcpy(e + 8, &count, 4);
      std::memcpy(e + 12, &type, 4);
    };
    auto text = [&](std::size_t index, const std::u16string& s) {
      std::memcpy(data, s.data(), 2 * s.size());
      entry(index, reinterpret_cast<std::uintptr_t>(data), static_cast<Dword>(s.size()),
            kTypeString);
      data += 2 * (s.size() + 1);  // the zero unit is already there
    };
    if (!sid_.empty()) {
      std::memcpy(data, sid_.data(), sid_.size());
      entry(16, reinterpret_cast<std::uintptr_t>(data), static_cast<Dword>(sid_.size()), kTypeSid);
      data += (sid_.size() + 7) / 8 * 8;
    } else {
      entry(16, 0, 0, kTypeNull);  // user id
    }
    text(0, provider_);
    entry(1, 0, 0, kTypeNull);  // provider GUID: classic-style providers have none
    entry(2, r.eventId, 0, kTypeUInt16);
    if (r.qualifiers) {
      entry(3, *r.qualifiers, 0, kTypeUInt16);
    } else {
      entry(3, 0, 0, kTypeNull);
    }
    entry(4, r.level, 0, kTypeUInt8);
    entry(5, r.task, 0, kTypeUInt16);
    entry(6, r.opcode, 0, kTypeUInt8);
    entry(7, eventstore::keywordMask(r.keywords), 0, kTypeHexInt64);
    entry(8, static_cast<std::uint64_t>(r.fileTime), 0, kTypeFileTime);
    entry(9, r.recordId, 0, kTypeUInt64);
    entry(10, 0, 0, kTypeNull);  // activity id
    entry(11, 0, 0, kTypeNull);  // related activity id
    entry(12, r.processId, 0, kTypeUInt32);
    entry(13, r.threadId, 0, kTypeUInt32);
    text(14, channel_);
    text(15, computer_);
    entry(17, r.version, 0, kTypeUInt8);
  }

 private:
  std::u16string provider_, channel_, computer_;
  std::string sid_;  // binary; empty when the event has no user
};

// The text of kind `flags` from 2 to 6 (level, task, opcode, keywords,
// channel), or none when the provider lacks it. Keywords are every name
// followed by a zero unit; the copy out adds the zero that ends the list.
std::optional<std::u16string> textOfKind(const EventRecord& r, Dword flags) {
  const char* known = nullptr;
  switch (flags) {
    case 2:
      known = levelText(r.level);
      break;
    case 3:
      known = taskText(r.task);
      break;
    case 4:
      known = opcodeText(r.opcode);
      break;
    case 5: {
      std::vector<std::string> names = keywordNames(r.keywords);
      if (names.empty()) return std::nullopt;
      std::u16string list;
      for (const std::string& name : names) {
        list += eventstore::toUtf16(name);
        list += u'\0';
      }
      return list;
    }
    case 6:
      return eventstore::toUtf16(r.channel);
  }
  if (known == nullptr) return std::nullopt;
  return eventstore::toUtf16(known);
}

// --- Handles ---

struct Object {
  virtual ~Object() = default;
};

struct EventObject : Object {
  explicit EventObject(std::shared_ptr<const EventRecord> r) : record(std::move(r)) {}

  // Built on first use: the size query and the call that fills the buffer
  // ask for the same thing, and the message serves two kinds of text. The
  // references stay valid as long as the object.
  const ValueWriter& values() {
    std::lock_guard lock(mu_);
    if (!values_) values_.emplace(*record);
    return *values_;
  }
  const std::u16string& xml() {
    std::lock_guard lock(mu_);
    if (!xml_) xml_ = eventstore::toUtf16(eventXml(*record));
    return *xml_;
  }
  const std::u16string& message() {
    std::lock_guard lock(mu_);
    if (!message_) message_ = eventstore::toUtf16(record->message);
    return *message_;
  }
  // textOfKind for `flags` 2 to 6; nullptr when there is no such text.
  const std::u16string* text(Dword flags) {
    std::lock_guard lock(mu_);
    Text& slot = texts_[flags - 2];
    if (!slot.built) {
      slot.value = textOfKind(*record, flags);
      slot.built = true;
    }
    return slot.value ? &*slot.value : nullptr;
  }

  const std::shared_ptr<const EventRecord> record;

 private:
  std::mutex mu_;
  // Set once under mu_, never changed after.
  std::optional<ValueWriter> values_;
  std::optional<std::u16string> xml_;
  std::optional<std::u16string> message_;
  struct Text {
    bool built = false;
    std::optional<std::u16string> value;
  };
  Text texts_[5];
};

struct RenderContextObject : Object {};

struct PublisherObject : Object {
  explicit PublisherObject(std::string p)
      : provider(std::move(p)), providerText(eventstore::toUtf16(provider)) {}
  const std::string provider;
  const std::u16string providerText;  // the provider's own text (kind 7)
};

struct BookmarkObject : Object {
  struct Position {
    std::string channel;
    std::uint64_t recordId = 0;
  };
  std::mutex mu;
  std::vector<Position> positions;  // guarded by mu
  std::size_t current = 0;          // guarded by mu; index into positions
};

struct ChannelEnumObject : Object {
  explicit ChannelEnumObject(std::vector<std::u16string> n) : names(std::move(n)) {}
  std::mutex mu;
  const std::vector<std::u16string> names;
  std::size_t next = 0;  // guarded by mu
};

struct ChannelConfigObject : Object {
  explicit ChannelConfigObject(eventstore::ChannelInfo i) : info(std::move(i)) {}
  const eventstore::ChannelInfo info;
};

// The events a query selected, taken by EvtNext in order.
struct QueryResultObject : Object {
  explicit QueryResultObject(std::vector<std::shared_ptr<const EventRecord>> r)
      : records(std::move(r)) {}
  std::mutex mu;
  const std::vector<std::shared_ptr<const EventRecord>> records;
  std::size_t next = 0;  // guarded by mu
};

class SubscriptionObject;

class HandleTable {
 public:
  Handle add(std::shared_ptr<Object> object) {
    std::lock_guard lock(mu_);
    next_ += 16;
    objects_.emplace(next_, std::move(object));
    return reinterpret_cast<Handle>(next_);
  }
  std::shared_ptr<Object> find(Handle handle) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Object> remove(Handle handle) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<Object> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Object>> objects_;
  // Values grow and are never reused, so a stale handle is never mistaken
  // for a newer object.
  std::uintptr_t next_ = 0x10000;
};

// Never destroyed: a subscription left open at exit must not be joined from
// a static destructor.
HandleTable& handles() {
  static HandleTable* const table = new HandleTable;
  return *table;
}

template <class T>
std::shared_ptr<T> lookup(Handle handle) {
  return std::dynamic_pointer_cast<T>(handles().find(handle));
}

class PublisherRegistry {
 public:
  void learn(const EventRecord& r) {
    std::lock_guard lock(mu_);
    auto it = hasMetadata_.find(r.provider);
    if (it == hasMetadata_.end()) {
      hasMetadata_.emplace(r.provider, r.hasMetadata);
    } else {
      it->second = r.hasMetadata;
    }
  }
  bool hasMetadata(const std::string& provider) {
    std::lock_guard lock(mu_);
    auto it = hasMetadata_.find(provider);
    return it != hasMetadata_.end() && it->second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, bool> hasMetadata_;
};

PublisherRegistry& publishers() {
  static PublisherRegistry* const registry = new PublisherRegistry;
  return *registry;
}

class SubscriptionObject;

// The one thread that looks at every pull subscription's channel file and
// raises the subscription's signal when the file changed since the
// subscription last read it. It runs while there are pull subscriptions:
// the last one removed stops and joins it.
class PullWatch {
 public:
  void add(SubscriptionObject* subscription);
  // After it returns the thread raises nothing for `subscription`. Never
  // from the thread itself (it calls no stand-in function).
  void remove(SubscriptionObject* subscription);

 private:
  void run(std::uint64_t generation);

  std::mutex mu_;  // held for a whole look, raises included
  std::condition_variable cv_;
  std::vector<SubscriptionObject*> subscriptions_;  // guarded by mu_
  std::uint64_t generation_ = 0;                    // guarded by mu_; a thread of another one ends
  std::thread thread_;                              // guarded by mu_
};

// Never destroyed, like the handle table.
PullWatch& pullWatch() {
  static PullWatch* const watch = new PullWatch;
  return *watch;
}

class SubscriptionObject : public Object {
 public:
  // A push subscription (`callback`) has a thread of its own; a pull
  // subscription (`signal`) is read by EvtNext on the caller's thread and
  // raised by the PullWatch.
  SubscriptionObject(std::string path, eventstore::EventQuery query, bool strict, void* context,
                     SubscribeCallback callback, Handle signal)
      : probe_(path),
        reader_(std::move(path)),
        query_(std::move(query)),
        strict_(strict),
        context_(context),
        callback_(callback),
        signal_(signal) {}
  ~SubscriptionObject() override { stopAndJoin(); }

  bool pulled() const { return signal_ != nullptr; }

  // EvtNext on the subscription: up to `size` selected events, or
  // ERROR_NO_MORE_ITEMS when none is there yet; ERROR_EVT_QUERY_RESULT_STALE
  // (strict) when the channel was found cleared, after which the reading
  // goes on from its start; ERROR_READ_FAULT when the file cannot be read;
  // ERROR_INVALID_DATA for a line that does not decode, by a call that
  // takes that line alone.
  Bool next(Dword size, Handle* events, Dword* returned) {
    std::lock_guard lock(pullMu_);
    if (size > nextLimit_) {
      // As Windows before 11 refuses a call past its size limit: after the
      // read position moved past the events asked for.
      Dword skipped = 0;
      while (skipped < size) {
        if (pending_.empty()) {
          std::vector<std::string> more;
          if (reader_.readLines(more) || more.empty()) break;
          for (std::string& line : more) pending_.push_back(std::move(line));
        }
        pending_.pop_front();
        ++skipped;
      }
      *returned = 0;
      return fail(kErrorRpcInvalidBound);
    }
    Dword taken = 0;
    const std::int64_t now = nowFileTime();
    std::vector<std::string> lines;
    while (taken < size) {
      if (pending_.empty()) {
        lines.clear();
        if (Error err = reader_.readLines(lines)) return fail(kErrorReadFault);
        if (reader_.takeCleared() && strict_) {
          seenOffset_.store(-1);  // looked at again at once
          if (taken == 0) return fail(kErrorEvtQueryResultStale);
          staleLater_ = true;
        }
        if (lines.empty()) break;
        for (std::string& line : lines) pending_.push_back(std::move(line));
      }
      if (staleLater_) break;
      Result<EventRecord> record = eventstore::decodeRecord(pending_.front());
      if (!record) {
        // Reported by a call of its own, after the events before it.
        if (taken > 0) break;
        pending_.pop_front();
        if (pending_.empty()) seenOffset_.store(reader_.offset());
        return fail(kErrorInvalidData);
      }
      pending_.pop_front();
      if (!query_.selectsEverything() && !query_.matches(record.value(), now)) continue;
      auto shared = std::make_shared<const EventRecord>(std::move(record.value()));
      publishers().learn(*shared);
      events[taken++] = handles().add(std::make_shared<EventObject>(std::move(shared)));
    }
    if (pending_.empty()) seenOffset_.store(reader_.offset());
    *returned = taken;
    if (taken == 0) {
      if (staleLater_) {
        staleLater_ = false;
        return fail(kErrorEvtQueryResultStale);
      }
      return fail(kErrorNoMoreItems);
    }
    return 1;
  }

  // The PullWatch's look: raises the signal when the file's size is neither
  // where the subscription read up to nor what was raised for last.
  // True when it raised.
  bool look() {
    const std::int64_t size = probe_.size();
    if (size == seenOffset_.load() || size == lastRaised_) return false;
    lastRaised_ = size;
    raiseSignalEvent(signal_);
    return true;
  }

  eventstore::ChannelReader& reader() { return reader_; }

  void start() {
    if (pulled()) {
      pullWatch().add(this);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  void requestStop() {
    if (pulled()) {
      pullWatch().remove(this);
      return;
    }
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }
  void stopAndJoin() {
    requestStop();
    if (thread_.joinable() && !onOwnThread()) thread_.join();
  }

 private:
  bool stopRequested() {
    std::lock_guard lock(mu_);
    return stop_;
  }

  void deliverError(Dword code) {
    callback_(kActionError, context_, reinterpret_cast<Handle>(static_cast<std::uintptr_t>(code)));
  }

  void deliver(std::shared_ptr<const EventRecord> record) {
    publishers().learn(*record);
    Handle event = handles().add(std::make_shared<EventObject>(std::move(record)));
    callback_(kActionDeliver, context_, event);
    handles().remove(event);
  }

  void run() {
    // Nothing may escape the thread; a failure ends the deliveries.
    try {
      std::vector<std::string> lines;
      bool readFailing = false;
      while (!stopRequested()) {
        lines.clear();
        if (Error err = reader_.readLines(lines)) {
          if (!readFailing) deliverError(kErrorReadFault);
          readFailing = true;
        } else {
          readFailing = false;
        }
        if (reader_.takeCleared() && strict_) deliverError(kErrorEvtQueryResultStale);
        for (const std::string& line : lines) {
          if (stopRequested()) return;
          Result<EventRecord> record = eventstore::decodeRecord(line);
          if (!record) {
            deliverError(kErrorInvalidData);
            continue;
          }
          if (!query_.selectsEverything() && !query_.matches(record.value(), nowFileTime())) {
            continue;
          }
          deliver(std::make_shared<const EventRecord>(std::move(record.value())));
        }
        if (lines.empty()) {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, kPollInterval, [&] { return stop_; });
        }
      }
    } catch (...) {
    }
  }

  eventstore::FileSizeProbe probe_;  // used by the PullWatch's thread only
  // Used by the thread only once started, or by next() under pullMu_.
  eventstore::ChannelReader reader_;
  const eventstore::EventQuery query_;
  const bool strict_;  // EvtSubscribeStrict: a cleared channel is reported
  void* const context_;
  const SubscribeCallback callback_;
  const Handle signal_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
  // PELTO_EVENTLOG_NEXT_LIMIT: the most events one EvtNext may ask for.
  const Dword nextLimit_ = nextLimit();
  std::mutex pullMu_;
  std::deque<std::string> pending_;  // lines read and not yet looked at; guarded by pullMu_
  bool staleLater_ = false;          // guarded by pullMu_
  // Where next() read up to, all lines looked at; -1 before the first.
  std::atomic<std::int64_t> seenOffset_{-1};
  std::int64_t lastRaised_ = -2;  // used by the PullWatch's thread only
};

void PullWatch::add(SubscriptionObject* subscription) {
  std::lock_guard lock(mu_);
  subscriptions_.push_back(subscription);
  if (thread_.joinable()) return;
  const std::uint64_t generation = ++generation_;
  thread_ = std::thread([this, generation] { run(generation); });
}

void PullWatch::remove(SubscriptionObject* subscription) {
  std::thread ending;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(subscriptions_.begin(), subscriptions_.end(), subscription);
    if (it == subscriptions_.end()) return;
    subscriptions_.erase(it);
    if (subscriptions_.empty() && thread_.joinable()) {
      ++generation_;
      ending = std::move(thread_);
    }
  }
  cv_.notify_all();
  if (ending.joinable()) ending.join();
}

void PullWatch::run(std::uint64_t generation) {
  std::unique_lock lock(mu_);
  auto lastRaise = std::chrono::steady_clock::now();
  while (generation_ == generation) {
    // Nothing may escape the thread; a look that fails raises nothing.
    try {
      for (SubscriptionObject* subscription : subscriptions_) {
        if (subscription->look()) lastRaise = std::chrono::steady_clock::now();
      }
    } catch (...) {
    }
    const bool quiet = std::chrono::steady_clock::now() - lastRaise >= kQuietAfter;
    cv_.wait_for(lock, quiet ? kQuietPollInterval : kPollInterval,
                 [&] { return generation_ != generation; });
  }
}

// Copies `text` and a terminating zero unit out; `text` itself carries any
// zero units the result has inside. Sizes count bytes when `inBytes`
// (rendering), UTF-16 units otherwise (formatting).
Bool copyOut(const std::u16string& text, Dword bufferSize, void* buffer, Dword* bufferUsed,
             bool inBytes) {
  const std::size_t neededUnits = text.size() + 1;
  *bufferUsed = static_cast<Dword>(inBytes ? 2 * neededUnits : neededUnits);
  const std::size_t roomUnits = inBytes ? bufferSize / 2 : bufferSize;
  if (buffer == nullptr || roomUnits < neededUnits) return fail(kErrorInsufficientBuffer);
  std::memcpy(buffer, text.data(), 2 * text.size());
  std::memset(static_cast<unsigned char*>(buffer) + 2 * text.size(), 0, 2);
  return 1;
}

// --- Bookmark XML ---

std::string bookmarkXml(BookmarkObject& bookmark) {
  std::lock_guard lock(bookmark.mu);
  std::string x = "<BookmarkList>\r\n";
  for (std::size_t i = 0; i < bookmark.positions.size(); ++i) {
    x += "  <Bookmark Channel='";
    appendXmlText(x, bookmark.positions[i].channel, true);
    x += "' RecordId='" + std::to_string(bookmark.positions[i].recordId) + "'";
    if (i == bookmark.current) x += " IsCurrent='true'";
    x += "/>\r\n";
  }
  x += "</BookmarkList>";
  return x;
}

// The value of attribute `name` in `element`, quoted with ' or ".
bool attribute(std::string_view element, std::string_view name, std::string& value) {
  std::size_t at = 0;
  while ((at = element.find(name, at)) != std::string_view::npos) {
    bool startsWord = at > 0 && (element[at - 1] == ' ' || element[at - 1] == '\t' ||
                                 element[at - 1] == '\r' || element[at - 1] == '\n');
    std::size_t p = at + name.size();
    while (p < element.size() && element[p] == ' ') ++p;
    if (startsWord && p < element.size() && element[p] == '=') {
      ++p;
      while (p < element.size() && element[p] == ' ') ++p;
      if (p < element.size() && (element[p] == '\'' || element[p] == '"')) {
        std::size_t close = element.find(element[p], p + 1);
        if (close == std::string_view::npos) return false;
        value = eventstore::unescapeXml(element.substr(p + 1, close - p - 1));
        return true;
      }
    }
    at += name.size();
  }
  return false;
}

bool parseBookmarkXml(std::string_view xml, BookmarkObject& bookmark) {
  std::size_t list = xml.find("<BookmarkList");
  if (list == std::string_view::npos) return false;
  std::size_t listEnd = xml.find('>', list);
  if (listEnd == std::string_view::npos) return false;
  if (xml[listEnd - 1] != '/' && xml.find("</BookmarkList>", listEnd) == std::string_view::npos) {
    return false;
  }
  std::size_t at = listEnd;
  bool haveCurrent = false;
  while ((at = xml.find("<Bookmark", at)) != std::string_view::npos) {
    std::size_t after = at + std::strlen("<Bookmark");
    if (after < xml.size() && xml[after] != ' ' && xml[after] != '\t' && xml[after] != '/') {
      at = after;  // another element whose name starts the same way
      continue;
    }
    std::size_t end = xml.find('>', at);
    if (end == std::string_view::npos) return false;
    std::string_view element = xml.substr(at, end - at);
    BookmarkObject::Position position;
    std::string id, current;
    if (!attribute(element, "Channel", position.channel) || !attribute(element, "RecordId", id)) {
      return false;
    }
    std::size_t used = 0;
    try {
      position.recordId = std::stoull(id, &used);
    } catch (...) {
      return false;
    }
    if (used != id.size() || id.empty() || id[0] == '-') return false;
    if (attribute(element, "IsCurrent", current) && current == "true" && !haveCurrent) {
      bookmark.current = bookmark.positions.size();
      haveCurrent = true;
    }
    bookmark.positions.push_back(std::move(position));
    at = end;
  }
  return true;
}

// --- The functions ---

Handle PELTO_EVT_CALL standInCreateBookmark(const WideChar* bookmarkXml) {
  auto bookmark = std::make_shared<BookmarkObject>();
  if (bookmarkXml != nullptr && !parseBookmarkXml(fromUtf16(bookmarkXml), *bookmark)) {
    return failHandle(kErrorInvalidData);
  }
  return handles().add(std::move(bookmark));
}

Bool PELTO_EVT_CALL standInUpdateBookmark(Handle bookmarkHandle, Handle eventHandle) {
  auto bookmark = lookup<BookmarkObject>(bookmarkHandle);
  auto event = lookup<EventObject>(eventHandle);
  if (bookmark == nullptr || event == nullptr) return fail(kErrorInvalidHandle);
  std::lock_guard lock(bookmark->mu);
  auto& positions = bookmark->positions;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (sameChannel(positions[i].channel, event->record->channel)) {
      positions[i].recordId = event->record->recordId;
      bookmark->current = i;
      return 1;
    }
  }
  positions.push_back({event->record->channel, event->record->recordId});
  bookmark->current = positions.size() - 1;
  return 1;
}

Bool PELTO_EVT_CALL standInRender(Handle context, Handle fragment, Dword flags, Dword bufferSize,
                                  void* buffer, Dword* bufferUsed, Dword* propertyCount) {
  if (bufferUsed == nullptr) return fail(kErrorInvalidParameter);
  switch (flags) {
    case 0: {  // values
      if (context == nullptr) return fail(kErrorInvalidParameter);
      auto event = lookup<EventObject>(fragment);
      if (lookup<RenderContextObject>(context) == nullptr || event == nullptr) {
        return fail(kErrorInvalidHandle);
      }
      const ValueWriter& writer = event->values();
      *bufferUsed = static_cast<Dword>(writer.size());
      if (propertyCount != nullptr) *propertyCount = kSystemPropertyCount;
      if (buffer == nullptr || bufferSize < writer.size()) return fail(kErrorInsufficientBuffer);
      writer.write(*event->record, static_cast<unsigned char*>(buffer));
      return 1;
    }
    case 1: {  // event XML
      auto event = lookup<EventObject>(fragment);
      if (event == nullptr) return fail(kErrorInvalidHandle);
      if (propertyCount != nullptr) *propertyCount = 0;
      return copyOut(event->xml(), bufferSize, buffer, bufferUsed, true);
    }
    case 2: {  // bookmark XML
      auto bookmark = lookup<BookmarkObject>(fragment);
      if (bookmark == nullptr) return fail(kErrorInvalidHandle);
      if (propertyCount != nullptr) *propertyCount = 0;
      return copyOut(eventstore::toUtf16(bookmarkXml(*bookmark)), bufferSize, buffer, bufferUsed,
                     true);
    }
    default:
      return fail(kErrorInvalidParameter);
  }
}

Bool PELTO_EVT_CALL standInClose(Handle object) {
  std::shared_ptr<Object> found = handles().find(object);
  if (found == nullptr) return fail(kErrorInvalidHandle);
  auto subscription = std::dynamic_pointer_cast<SubscriptionObject>(found);
  // Joining its own thread would never return; Windows forbids it as well.
  if (subscription != nullptr && subscription->onOwnThread()) return fail(kErrorInvalidParameter);
  if (handles().remove(object) == nullptr) return fail(kErrorInvalidHandle);
  if (subscription != nullptr) subscription->stopAndJoin();
  return 1;
}

Bool PELTO_EVT_CALL standInCancel(Handle object) {
  std::shared_ptr<Object> found = handles().find(object);
  if (found == nullptr) return fail(kErrorInvalidHandle);
  if (auto subscription = std::dynamic_pointer_cast<SubscriptionObject>(found)) {
    subscription->requestStop();
  }
  return 1;
}

Bool PELTO_EVT_CALL standInFormatMessage(Handle publisherMetadata, Handle eventHandle,
                                         Dword messageId, Dword valueCount, void* values,
                                         Dword flags, Dword bufferSize, WideChar* buffer,
                                         Dword* bufferUsed) {
  if (bufferUsed == nullptr || publisherMetadata == nullptr || valueCount != 0 ||
      values != nullptr || messageId != 0) {
    return fail(kErrorInvalidParameter);
  }
  auto publisher = lookup<PublisherObject>(publisherMetadata);
  if (publisher == nullptr) return fail(kErrorInvalidHandle);
  if (flags == 7) return copyOut(publisher->providerText, bufferSize, buffer, bufferUsed, false);
  if (flags < 1 || flags > 8) return fail(kErrorInvalidParameter);
  if (eventHandle == nullptr) return fail(kErrorInvalidParameter);
  auto event = lookup<EventObject>(eventHandle);
  if (event == nullptr) return fail(kErrorInvalidHandle);
  // Texts are built once per event: the binding asks for each twice, the
  // size first, and for eight of them per event.
  if (flags == 1 || flags == 8) {  // the event message; for a message id, the same
    if (event->record->message.empty()) return fail(kErrorEvtMessageNotFound);
    return copyOut(event->message(), bufferSize, buffer, bufferUsed, false);
  }
  const std::u16string* text = event->text(flags);
  if (text == nullptr) return fail(kErrorEvtMessageNotFound);
  return copyOut(*text, bufferSize, buffer, bufferUsed, false);
}

Handle PELTO_EVT_CALL standInCreateRenderContext(Dword valuePathsCount, const WideChar** valuePaths,
                                                 Dword flags) {
  // Only the system context: the binding renders nothing else.
  if (flags != 1 || valuePathsCount != 0 || valuePaths != nullptr) {
    return failHandle(kErrorInvalidParameter);
  }
  return handles().add(std::make_shared<RenderContextObject>());
}

// The channel a subscription or a query names, where its events are kept,
// and the query parsed: what both calls check alike, and fail alike with
// `failure` (the query's message kept for EvtGetExtendedStatus).
struct ChannelQuery {
  std::string channel;
  std::string file;
  eventstore::EventQuery query;
};

std::optional<ChannelQuery> channelQuery(const WideChar* channelPath, const WideChar* query,
                                         Dword& failure) {
  std::string channel = fromUtf16(channelPath);
  failure = kErrorEvtChannelNotFound;
  if (channel.empty()) return std::nullopt;
  tExtendedStatusLength = 0;
  Result<eventstore::EventQuery> parsed =
      eventstore::EventQuery::parse(query == nullptr ? std::string() : fromUtf16(query), channel);
  if (!parsed) {
    setExtendedStatus(parsed.error().message());
    failure = kErrorEvtInvalidQuery;
    return std::nullopt;
  }
  std::string file = eventstore::channelPath(eventstore::storeDirectory(), channel);
  if (!eventstore::fileExists(file) && !eventstore::isStandardChannel(channel)) {
    return std::nullopt;
  }
  return ChannelQuery{std::move(channel), std::move(file), std::move(parsed.value())};
}

Handle PELTO_EVT_CALL standInSubscribe(Handle session, Handle signalEvent,
                                       const WideChar* channelPath, const WideChar* query,
                                       Handle bookmarkHandle, void* context,
                                       SubscribeCallback callback, Dword flags) {
  const bool strict = (flags & kSubscribeStrict) != 0;
  flags &= ~kSubscribeStrict;
  if (session != nullptr || (signalEvent == nullptr) == (callback == nullptr) ||
      channelPath == nullptr || flags < 1 || flags > 3 || (strict && flags != 3)) {
    return failHandle(kErrorInvalidParameter);
  }
  std::shared_ptr<BookmarkObject> bookmark;
  if (flags == 3) {
    if (bookmarkHandle == nullptr) return failHandle(kErrorInvalidParameter);
    bookmark = lookup<BookmarkObject>(bookmarkHandle);
    if (bookmark == nullptr) return failHandle(kErrorInvalidHandle);
  }
  Dword failure = 0;
  std::optional<ChannelQuery> named = channelQuery(channelPath, query, failure);
  if (!named) return failHandle(failure);
  const std::string& channel = named->channel;
  const std::string& path = named->file;
  auto subscription = std::make_shared<SubscriptionObject>(path, std::move(named->query), strict,
                                                           context, callback, signalEvent);
  eventstore::ChannelReader& reader = subscription->reader();
  if (flags == 1) {
    reader.seek(reader.endOfCompleteLines());
  } else if (flags == 3) {
    std::lock_guard lock(bookmark->mu);
    for (const auto& position : bookmark->positions) {
      if (sameChannel(position.channel, channel)) {
        if (!reader.seekAfterRecord(position.recordId) && strict) {
          return failHandle(kErrorNotFound);
        }
        break;
      }
    }
  }
  try {
    subscription->start();
  } catch (...) {
    return failHandle(kErrorNotEnoughMemory);
  }
  return handles().add(std::move(subscription));
}

Handle PELTO_EVT_CALL standInQuery(Handle session, const WideChar* path, const WideChar* query,
                                   Dword flags) {
  const Dword known = kQueryChannelPath | kQueryReverseDirection;
  if (session != nullptr || path == nullptr || (flags & kQueryChannelPath) == 0 ||
      (flags & ~known) != 0) {
    return failHandle(kErrorInvalidParameter);
  }
  Dword failure = 0;
  std::optional<ChannelQuery> named = channelQuery(path, query, failure);
  if (!named) return failHandle(failure);
  const std::string& file = named->file;
  eventstore::EventQuery& parsed = named->query;
  std::vector<std::shared_ptr<const EventRecord>> selected;
  try {
    eventstore::ChannelReader reader(file);
    const std::int64_t now = nowFileTime();
    std::vector<std::string> lines;
    for (;;) {
      lines.clear();
      if (Error err = reader.readLines(lines)) return failHandle(kErrorReadFault);
      if (lines.empty()) break;
      for (const std::string& line : lines) {
        Result<EventRecord> record = eventstore::decodeRecord(line);
        if (!record) continue;
        if (!parsed.selectsEverything() && !parsed.matches(record.value(), now)) continue;
        selected.push_back(std::make_shared<const EventRecord>(std::move(record.value())));
      }
    }
  } catch (...) {
    return failHandle(kErrorNotEnoughMemory);
  }
  if ((flags & kQueryReverseDirection) != 0) std::reverse(selected.begin(), selected.end());
  return handles().add(std::make_shared<QueryResultObject>(std::move(selected)));
}

Handle PELTO_EVT_CALL standInOpenPublisherMetadata(Handle session, const WideChar* publisherId,
                                                   const WideChar* logFilePath, Dword,
                                                   Dword flags) {
  if (session != nullptr || publisherId == nullptr || logFilePath != nullptr || flags != 0) {
    return failHandle(kErrorInvalidParameter);
  }
  std::string provider = fromUtf16(publisherId);
  if (!publishers().hasMetadata(provider)) return failHandle(kErrorFileNotFound);
  return handles().add(std::make_shared<PublisherObject>(std::move(provider)));
}

Bool PELTO_EVT_CALL standInNext(Handle resultSet, Dword eventsSize, Handle* events, Dword,
                                Dword flags, Dword* returned) {
  if (events == nullptr || returned == nullptr || eventsSize == 0 || flags != 0) {
    return fail(kErrorInvalidParameter);
  }
  *returned = 0;
  auto result = lookup<QueryResultObject>(resultSet);
  if (result == nullptr) {
    auto subscription = lookup<SubscriptionObject>(resultSet);
    if (subscription == nullptr) return fail(kErrorInvalidHandle);
    if (!subscription->pulled()) return fail(kErrorInvalidParameter);
    return subscription->next(eventsSize, events, returned);
  }
  std::lock_guard lock(result->mu);
  if (result->next == result->records.size()) return fail(kErrorNoMoreItems);
  Dword taken = 0;
  while (taken < eventsSize && result->next < result->records.size()) {
    const std::shared_ptr<const EventRecord>& record = result->records[result->next++];
    publishers().learn(*record);
    events[taken++] = handles().add(std::make_shared<EventObject>(record));
  }
  *returned = taken;
  return 1;
}

Handle PELTO_EVT_CALL standInOpenChannelEnum(Handle session, Dword flags) {
  if (session != nullptr || flags != 0) return failHandle(kErrorInvalidParameter);
  std::vector<std::u16string> names;
  try {
    for (const eventstore::ChannelInfo& channel :
         eventstore::listChannels(eventstore::storeDirectory())) {
      names.push_back(eventstore::toUtf16(channel.name));
    }
  } catch (...) {
    return failHandle(kErrorNotEnoughMemory);
  }
  return handles().add(std::make_shared<ChannelEnumObject>(std::move(names)));
}

Bool PELTO_EVT_CALL standInNextChannelPath(Handle channelEnum, Dword bufferSize, WideChar* buffer,
                                           Dword* bufferUsed) {
  if (bufferUsed == nullptr) return fail(kErrorInvalidParameter);
  auto names = lookup<ChannelEnumObject>(channelEnum);
  if (names == nullptr) return fail(kErrorInvalidHandle);
  std::lock_guard lock(names->mu);
  if (names->next == names->names.size()) return fail(kErrorNoMoreItems);
  // A buffer too small leaves the name to the next call.
  if (!copyOut(names->names[names->next], bufferSize, buffer, bufferUsed, false)) return 0;
  ++names->next;
  return 1;
}

Handle PELTO_EVT_CALL standInOpenChannelConfig(Handle session, const WideChar* channelPath,
                                               Dword flags) {
  if (session != nullptr || channelPath == nullptr || flags != 0) {
    return failHandle(kErrorInvalidParameter);
  }
  std::optional<eventstore::ChannelInfo> found =
      eventstore::findChannel(eventstore::storeDirectory(), fromUtf16(channelPath));
  if (!found) return failHandle(kErrorEvtChannelNotFound);
  return handles().add(std::make_shared<ChannelConfigObject>(std::move(*found)));
}

Bool PELTO_EVT_CALL standInGetChannelConfigProperty(Handle channelConfig, Dword propertyId,
                                                    Dword flags, Dword bufferSize, void* buffer,
                                                    Dword* bufferUsed) {
  if (bufferUsed == nullptr || flags != 0) return fail(kErrorInvalidParameter);
  auto config = lookup<ChannelConfigObject>(channelConfig);
  if (config == nullptr) return fail(kErrorInvalidHandle);
  std::uint32_t value = 0;
  Dword type = 0;
  if (propertyId == kChannelConfigEnabled) {
    value = config->info.enabled ? 1 : 0;
    type = kVariantTypeBoolean;
  } else if (propertyId == kChannelConfigType) {
    value = config->info.type;
    type = kVariantTypeUInt32;
  } else {
    return fail(kErrorInvalidParameter);
  }
  // One EVT_VARIANT: the value in the first 8 bytes, the count, the type.
  constexpr Dword kVariantBytes = 16;
  *bufferUsed = kVariantBytes;
  if (buffer == nullptr || bufferSize < kVariantBytes) return fail(kErrorInsufficientBuffer);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, kVariantBytes);
  std::memcpy(out, &value, sizeof value);
  std::memcpy(out + 12, &type, sizeof type);
  return 1;
}

Bool PELTO_EVT_CALL standInGetExtendedStatus(Dword bufferSize, WideChar* buffer,
                                             Dword* bufferUsed) {
  if (bufferUsed == nullptr) return fail(kErrorInvalidParameter);
  return copyOut(std::u16string(tExtendedStatus, tExtendedStatusLength), bufferSize, buffer,
                 bufferUsed, false);
}

}  // namespace

EventLogFunctions standInEventLogFunctions() {
  EventLogFunctions f;
  f.EvtCreateBookmark = standInCreateBookmark;
  f.EvtUpdateBookmark = standInUpdateBookmark;
  f.EvtRender = standInRender;
  f.EvtClose = standInClose;
  f.EvtCancel = standInCancel;
  f.EvtFormatMessage = standInFormatMessage;
  f.EvtCreateRenderContext = standInCreateRenderContext;
  f.EvtSubscribe = standInSubscribe;
  f.EvtQuery = standInQuery;
  f.EvtOpenPublisherMetadata = standInOpenPublisherMetadata;
  f.EvtNext = standInNext;
  f.EvtGetExtendedStatus = standInGetExtendedStatus;
  f.EvtOpenChannelEnum = standInOpenChannelEnum;
  f.EvtNextChannelPath = standInNextChannelPath;
  f.EvtOpenChannelConfig = standInOpenChannelConfig;
  f.EvtGetChannelConfigProperty = standInGetChannelConfigProperty;
  return f;
}

}  // namespace pelto::platform
