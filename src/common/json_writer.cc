#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pelto::json {

namespace {

// Output goes through a small local buffer and into the string in chunks:
// std::string's own appends are out-of-line calls with checks, too slow for
// the many one- and two-byte pieces of JSON text.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void push_back(char c) {
    if (pos_ == kSize) flush();
    buf_[pos_++] = c;
  }
  void append(const char* p, std::size_t n) {
    if (n == 0) return;  // p may then be null, which memcpy does not allow
    if (n > kSize - pos_) {
      flush();
      if (n > kSize) {
        out_.append(p, n);
        return;
      }
    }
    std::memcpy(buf_ + pos_, p, n);
    pos_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void append(std::size_t n, char c) {
    while (n-- > 0) push_back(c);
  }
  // Space for n <= kSize bytes, written through the pointer, then commit(n).
  char* room(std::size_t n) {
    if (n > kSize - pos_) flush();
    return buf_ + pos_;
  }
  void commit(std::size_t n) { pos_ += n; }
  void flush() {
    out_.append(buf_, pos_);
    pos_ = 0;
  }
  void discard() { pos_ = 0; }
  // Room in the string for `n` more bytes than it holds and this buffer
  // keeps, plus some: a long text is then copied in once, instead of into
  // a string that doubles (holding the old copy and the new) as it grows.
  // The spare room costs address space, not memory, until it is written.
  void reserveMore(std::size_t n) {
    const std::size_t wanted = out_.size() + pos_ + n + n / 16 + kSpare;
    if (out_.capacity() < wanted) out_.reserve(wanted);
  }

  static constexpr std::size_t kSize = 512;
  // What a long text is not alone in: the punctuation and fields after it.
  static constexpr std::size_t kSpare = 64 * 1024;

 private:
  std::string& out_;
  std::size_t pos_ = 0;
  char buf_[kSize];
};

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Bytes that go out as they are in every mode: printable ASCII except the
// quote, the backslash and the three HTML characters.
constexpr std::array<bool, 256> makePlainTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = makePlainTable();

// Returns the index of the first byte at or after i that is not plain
// printable ASCII (or n). Sixteen bytes at a time where SSE2 is there, which
// it always is on x86-64.
std::size_t skipPlain(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, everything from 0x80 up is negative: one compare
    // finds control characters and non-ASCII bytes alike.
    __m128i special = _mm_cmplt_epi8(x, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(x, amp));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && kPlain[p[i]]) ++i;
  return i;
}

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the byte
// at p does not start one. Overlong forms, surrogates and code points above
// U+10FFFF are not well formed.
std::size_t utf8Length(const unsigned char* p, std::size_t n) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xc2) return 0;  // continuation byte or overlong two-byte lead
  if (c < 0xe0) return cont(1) ? 2 : 0;
  if (c < 0xf0) {
    if (n < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xe0 && c1 < 0xa0) return 0;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c < 0xf5) {
    if (n < 2) return 0;
    const unsigned char c1 = p[1];
    if (c == 0xf0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xf4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

void appendEscape(Sink& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      out.append(u, sizeof u);
    }
  }
}

template <class Int>
void appendInteger(Sink& out, Int i) {
  char* w = out.room(24);
  out.commit(static_cast<std::size_t>(std::to_chars(w, w + 24, i).ptr - w));
}

void append2(Sink& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// From this length on a text makes room for itself before it is copied.
constexpr std::size_t kLongText = 64 * 1024;

// Appends `prefix`, `s` as a quoted JSON string, and `suffix`: the
// punctuation around a string goes out with it, in one append when the
// string needs no escaping, which is nearly always.
void appendQuoted(Sink& out, std::string_view prefix, std::string_view s, bool escapeHtml,
                  std::string_view suffix) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const std::size_t total = prefix.size() + n + 2 + suffix.size();
  if (total <= Sink::kSize) {
    // Written, then committed only if nothing needed escaping.
    char* w = out.room(total);
    for (char c : prefix) *w++ = c;
    *w++ = '"';
    std::size_t plain = 0;
    if (n < 16) {
      // Short keys and values: copying while checking beats a scan and a copy.
      for (; plain < n && kPlain[p[plain]]; ++plain) w[plain] = static_cast<char>(p[plain]);
    } else {
      plain = skipPlain(p, 0, n);
      std::memcpy(w, p, plain);
    }
    if (plain == n) {
      w += n;
      *w++ = '"';
      for (char c : suffix) *w++ = c;
      out.commit(total);
      return;
    }
  }
  if (n >= kLongText) out.reserveMore(prefix.size() + n + 2 + suffix.size());
  std::size_t i = skipPlain(p, 0, n);
  out.append(prefix);
  out.push_back('"');
  // Bytes that need no change are copied in runs, not one by one.
  std::size_t run = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = utf8Length(p + i, n - i);
      // U+2028 and U+2029 end lines in JavaScript source, so they are escaped.
      const bool separator = len == 3 && c == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] & 0xfe) == 0xa8;
      if (len != 0 && !separator) {
        i = skipPlain(p, i + len, n);
        continue;
      }
      out.append(s.data() + run, i - run);
      if (separator) {
        out.append(p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(kReplacement);
        i += 1;
      }
      run = i;
      i = skipPlain(p, i, n);
      continue;
    }
    if (!escapeHtml && (c == '<' || c == '>' || c == '&')) {
      i = skipPlain(p, i + 1, n);
      continue;
    }
    out.append(s.data() + run, i - run);
    appendEscape(out, c);
    run = ++i;
    i = skipPlain(p, i, n);
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
  out.append(suffix);
}

void appendDoubleTo(Sink& out, double d) {
  // Whole numbers below 2^53 are exact, and their shortest form is the integer.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    appendInteger(out, static_cast<std::int64_t>(d));
    return;
  }
  // The shortest round-trip digits come from the scientific form. The fixed
  // form of to_chars is no substitute: above 2^53 it prints the exact binary
  // value (123456789012345667584) where the shortest form pads the shortest
  // digits with zeros (123456789012345670000).
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const std::size_t len = static_cast<std::size_t>(r.ptr - sci);
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', len));
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // to_chars writes at least two exponent digits ("1e-07"); drop a leading zero.
    if (r.ptr - e == 4 && e[2] == '0') {
      out.append(sci, static_cast<std::size_t>(e - sci) + 2);
      out.push_back(e[3]);
    } else {
      out.append(sci, len);
    }
    return;
  }
  const char* p = sci;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int n = 0;
  for (; p != e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  for (const char* q = e + 2; q != r.ptr; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (n <= exponent + 1) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits + exponent + 1, static_cast<std::size_t>(n - exponent - 1));
  }
}

void appendTimeTo(Sink& out, TimePoint t) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  // Floor division, without a product that overflows near the int64 limits.
  std::int64_t seconds = t.unix_nanos / kNanosPerSecond;
  std::int64_t nanos = t.unix_nanos % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  const std::int64_t local = seconds + t.utc_offset_seconds;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t secondOfDay = local - days * 86400;

  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const std::int64_t z = days + 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Nanoseconds in an int64 keep the year within 1677..2262: always four digits.
  const int year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  out.push_back('"');
  append2(out, year / 100);
  append2(out, year % 100);
  out.push_back('-');
  append2(out, month);
  out.push_back('-');
  append2(out, day);
  out.push_back('T');
  append2(out, static_cast<int>(secondOfDay / 3600));
  out.push_back(':');
  append2(out, static_cast<int>(secondOfDay / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<int>(secondOfDay % 60));
  if (nanos != 0) {
    char frac[10];
    frac[0] = '.';
    std::int64_t rest = nanos;
    for (int k = 9; k >= 1; --k) {
      frac[k] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    int len = 10;
    while (frac[len - 1] == '0') --len;
    out.append(frac, static_cast<std::size_t>(len));
  }
  if (t.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    int minutes = t.utc_offset_seconds / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    append2(out, minutes / 60 % 100);
    out.push_back(':');
    append2(out, minutes % 60);
  }
  out.push_back('"');
}

class Writer {
 public:
  Writer(std::string& out, const WriteOptions& options) : out_(out), options_(options) {}

  bool value(const Value& v, int level) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_.append("null");
        return true;
      case Value::Kind::kBool:
        out_.append(*std::get_if<bool>(&v.data) ? "true" : "false");
        return true;
      case Value::Kind::kDouble:
        return number(*std::get_if<double>(&v.data));
      case Value::Kind::kInt:
        appendInteger(out_, *std::get_if<std::int64_t>(&v.data));
        return true;
      case Value::Kind::kUint:
        appendInteger(out_, *std::get_if<std::uint64_t>(&v.data));
        return true;
      case Value::Kind::kString:
        appendQuoted(out_, {}, *std::get_if<std::string>(&v.data), options_.escapeHtml, {});
        return true;
      case Value::Kind::kTime:
        appendTimeTo(out_, *std::get_if<TimePoint>(&v.data));
        return true;
      case Value::Kind::kObject:
        return object(*std::get_if<LogObject>(&v.data), level);
      case Value::Kind::kList:
        return list(*std::get_if<List>(&v.data), level);
    }
    return true;
  }

  bool object(const LogObject& o, int level) {
    if (o.empty()) {
      out_.append("{}");
      return true;
    }
    if (options_.indent <= 0) {
      // The brace or comma and the colon go out with the key.
      std::string_view before = "{";
      for (const Field& f : o) {
        appendQuoted(out_, before, f.key, options_.escapeHtml, ":");
        before = ",";
        if (!value(f.value, level + 1)) return false;
      }
    } else {
      out_.push_back('{');
      bool first = true;
      for (const Field& f : o) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level + 1);
        appendQuoted(out_, {}, f.key, options_.escapeHtml, ": ");
        if (!value(f.value, level + 1)) return false;
      }
      newline(level);
    }
    out_.push_back('}');
    return true;
  }

  bool list(const List& l, int level) {
    out_.push_back('[');
    bool first = true;
    for (const Value& v : l) {
      if (!first) out_.push_back(',');
      first = false;
      newline(level + 1);
      if (!value(v, level + 1)) return false;
    }
    if (!first) newline(level);
    out_.push_back(']');
    return true;
  }

  // Drops what is buffered and returns the failure.
  Error fail() {
    out_.discard();
    return std::move(error_);
  }

 private:
  bool number(double d) {
    if (std::isfinite(d)) {
      appendDoubleTo(out_, d);
      return true;
    }
    const char* text = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
    error_ = Error(std::string("json: unsupported value: ") + text);
    return false;
  }

  void newline(int level) {
    if (options_.indent <= 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(options_.indent) * level, ' ');
  }

  Sink out_;
  const WriteOptions& options_;
  Error error_;
};

}  // namespace

void appendString(std::string& out, std::string_view s, bool escapeHtml) {
  Sink sink(out);
  appendQuoted(sink, {}, s, escapeHtml, {});
}

void appendDouble(std::string& out, double d) {
  Sink sink(out);
  appendDoubleTo(sink, d);
}

void appendTime(std::string& out, TimePoint t) {
  Sink sink(out);
  appendTimeTo(sink, t);
}

Error appendValue(std::string& out, const Value& v, const WriteOptions& options) {
  const std::size_t mark = out.size();
  Error error;
  {
    Writer w(out, options);
    if (w.value(v, 0)) return Error();
    error = w.fail();
  }
  out.resize(mark);
  return error;
}

Error appendObject(std::string& out, const LogObject& object, const WriteOptions& options) {
  const std::size_t mark = out.size();
  Error error;
  {
    Writer w(out, options);
    if (w.object(object, 0)) return Error();
    error = w.fail();
  }
  out.resize(mark);
  return error;
}

Result<std::string> encode(const LogObject& object) {
  std::string out;
  out.reserve(256);
  if (Error e = appendObject(out, object)) return e;
  return out;
}

Result<std::string> encode(const Value& v) {
  std::string out;
  if (Error e = appendValue(out, v)) return e;
  return out;
}

}  // namespace pelto::json
