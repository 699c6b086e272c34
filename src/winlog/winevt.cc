#include "winlog/winevt.h"

#include <algorithm>
#include <vector>

#include "common/agent_log.h"

namespace pelto::winlog {

namespace {

// The code is read right after the call, on the thread that made it.
Error lastError() { return systemError(platform::lastEventLogError()); }

char* putUtf8(char* out, char32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Decodes one UTF-8 sequence at `p`; an invalid one counts as one byte
// that reads as U+FFFD.
char32_t nextCodePoint(const unsigned char*& p, const unsigned char* end) {
  char32_t c = *p;
  int extra;
  char32_t min;
  if (c < 0x80) {
    ++p;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    extra = 1, c &= 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, c &= 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, c &= 0x07, min = 0x10000;
  } else {
    ++p;
    return 0xFFFD;
  }
  if (end - p <= extra) {
    ++p;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      ++p;
      return 0xFFFD;
    }
    c = (c << 6) | (p[i] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++p;
    return 0xFFFD;
  }
  p += extra + 1;
  return c;
}

}  // namespace

const platform::EventLogFunctions& api() {
  static const platform::EventLogFunctions table = [] {
    Result<platform::EventLogFunctions> bound = platform::loadEventLogFunctions();
    if (!bound) agentlog::fatal("Cannot bind the event log API: " + bound.error().message());
    return bound.value();
  }();
  return table;
}

void bindEventLogApi() { static_cast<void>(api()); }

Error systemError(std::uint32_t code) {
  // The event log's codes are Win32 codes on every host, the stand-in's
  // included; only the ones callers test get a condition of their own.
  ErrorCode condition = ErrorCode::kOther;
  if (code == kErrorInsufficientBuffer) condition = ErrorCode::kInsufficientBuffer;
  if (code == platform::evt::kErrorEvtInvalidQuery) condition = ErrorCode::kInvalidQuery;
  if (code == platform::evt::kErrorEvtChannelNotFound) condition = ErrorCode::kChannelNotFound;
  return Error(platform::eventLogErrorText(code), condition, static_cast<int>(code));
}

std::string extendedStatus() {
  // Read before anything else can fail on this thread. A text longer than
  // the first buffer is asked for again at its size.
  std::u16string buffer(512, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    platform::evt::Dword used = 0;
    if (api().EvtGetExtendedStatus(static_cast<platform::evt::Dword>(buffer.size()), buffer.data(),
                                   &used) != 0) {
      std::string text = UTF16ToString(buffer);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
      }
      return text;
    }
    if (platform::lastEventLogError() != kErrorInsufficientBuffer || used <= buffer.size()) break;
    buffer.assign(used, u'\0');
  }
  return {};
}

Error EvtRender(SysRenderContext context, std::uint64_t fragment, std::uint32_t flags,
                std::uint32_t bufferSize, void* buffer, std::uint32_t* bufferUsed,
                std::uint32_t* propertyCount) {
  if (api().EvtRender(toApiHandle(context), toApiHandle(fragment), flags, bufferSize, buffer,
                      bufferUsed, propertyCount) == 0) {
    return lastError();
  }
  return Error();
}

Error EvtFormatMessage(PublisherMetadataHandle publisherMetadata, EventHandle event,
                       std::uint32_t messageId, std::uint32_t valueCount, void* values,
                       std::uint32_t flags, std::uint32_t bufferSize, char16_t* buffer,
                       std::uint32_t* bufferUsed) {
  if (api().EvtFormatMessage(toApiHandle(publisherMetadata), toApiHandle(event), messageId,
                             valueCount, values, flags, bufferSize, buffer, bufferUsed) == 0) {
    return lastError();
  }
  return Error();
}

Result<SysRenderContext> EvtCreateRenderContext(std::uint32_t valuePathsCount,
                                                const char16_t** valuePaths, std::uint32_t flags) {
  platform::evt::Handle handle = api().EvtCreateRenderContext(valuePathsCount, valuePaths, flags);
  if (handle == nullptr) return lastError();
  return fromApiHandle(handle);
}

Result<ListenerHandle> EvtSubscribe(std::uint64_t session, std::uint64_t signalEvent,
                                    const char16_t* channelPath, const char16_t* query,
                                    BookmarkHandle bookmark, void* context,
                                    platform::evt::SubscribeCallback callback,
                                    std::uint32_t flags) {
  platform::evt::Handle handle =
      api().EvtSubscribe(toApiHandle(session), toApiHandle(signalEvent), channelPath, query,
                         toApiHandle(bookmark), context, callback, flags);
  if (handle == nullptr) {
    const platform::evt::Dword code = platform::lastEventLogError();
    Error error = systemError(code);
    if (code != platform::evt::kErrorEvtInvalidQuery) return error;
    // The system's text says only that the query is invalid; where is in
    // the extended status.
    std::string where = extendedStatus();
    if (where.empty()) return error;
    return Error(error.message() + " " + where, error.code(), error.systemCode());
  }
  return fromApiHandle(handle);
}

Error EvtNext(std::uint64_t resultSet, std::uint32_t eventsSize, EventHandle* events,
              std::uint32_t timeout, std::uint32_t* returned) {
  *returned = 0;
  std::vector<platform::evt::Handle> handles(eventsSize, nullptr);
  platform::evt::Dword count = 0;
  if (api().EvtNext(toApiHandle(resultSet), eventsSize, handles.data(), timeout, 0, &count) == 0) {
    return lastError();
  }
  // Trusted only after success.
  count = std::min<platform::evt::Dword>(count, eventsSize);
  for (platform::evt::Dword i = 0; i < count; ++i) events[i] = fromApiHandle(handles[i]);
  *returned = count;
  return Error();
}

Result<PublisherMetadataHandle> EvtOpenPublisherMetadata(std::uint64_t session,
                                                         const char16_t* publisherId,
                                                         const char16_t* logFilePath,
                                                         std::uint32_t locale,
                                                         std::uint32_t flags) {
  platform::evt::Handle handle =
      api().EvtOpenPublisherMetadata(toApiHandle(session), publisherId, logFilePath, locale, flags);
  if (handle == nullptr) return lastError();
  return fromApiHandle(handle);
}

Error CloseEventHandle(std::uint64_t handle) {
  if (api().EvtClose(toApiHandle(handle)) == 0) return lastError();
  return Error();
}

Error CancelEventHandle(std::uint64_t handle) {
  if (api().EvtCancel(toApiHandle(handle)) == 0) return lastError();
  return Error();
}

Result<std::u16string> UTF16FromString(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return Error("text holds a zero character and cannot be passed to the event log");
  }
  // Never more units than bytes: written through a pointer, then trimmed.
  std::u16string units(text.size(), u'\0');
  char16_t* out = units.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    char32_t c = nextCodePoint(p, end);
    if (c >= 0x10000) {
      c -= 0x10000;
      *out++ = static_cast<char16_t>(0xD800 + (c >> 10));
      *out++ = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      *out++ = static_cast<char16_t>(c);
    }
  }
  units.resize(static_cast<std::size_t>(out - units.data()));
  return units;
}

std::string UTF16ToString(std::u16string_view units) {
  // Event XML and message texts are kilobytes of mostly ASCII: one tight
  // pass copies units up to the first zero or non-ASCII one, into a string
  // of exactly that size when nothing else follows.
  std::string text(units.size(), '\0');
  char* out = text.data();
  std::size_t i = 0;
  while (i < units.size() && units[i] != 0 && units[i] < 0x80) {
    *out++ = static_cast<char>(units[i++]);
  }
  std::u16string_view rest = units.substr(i);
  std::size_t zero = rest.find(u'\0');
  if (zero != std::u16string_view::npos) rest = rest.substr(0, zero);
  if (rest.empty()) {
    text.resize(i);
    return text;
  }
  // The rest, sized for its longest form: a unit from U+0800 up, surrogates
  // included, takes three bytes (U+FFFD when unpaired; a pair, four for
  // its six), the end trims what is left over.
  std::size_t length = i;
  for (char16_t unit : rest) length += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  text.resize(length);
  out = text.data() + i;
  for (std::size_t j = 0; j < rest.size(); ++j) {
    char32_t c = rest[j];
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && j + 1 < rest.size() && rest[j + 1] >= 0xDC00 &&
        rest[j + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (rest[j + 1] - 0xDC00);
      ++j;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    out = putUtf8(out, c);
  }
  text.resize(static_cast<std::size_t>(out - text.data()));
  return text;
}

}  // namespace pelto::winlog
