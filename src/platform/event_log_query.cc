/*
 * Parses the event-log query dialect into a tree of EventQuery::Node and evaluates that tree
 * against stored EventRecord values. EventQuery::parse sorts the text three ways: blank or "*"
 * needs no tree, a leading "<" goes to QueryListParser, and anything else goes to XPathParser.
 * QueryListParser reads the tags itself, unescapes each Select or Suppress body and parses it with
 * XPathParser, passing the body's offset. Bodies whose path names the channel are OR-joined into
 * the select and suppress trees. Node::eval walks the tree recursively, with leaves reading record
 * fields through fieldValue, and every parse failure is built by invalid().
 */
#include "platform/event_log_query.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/event_log.h"

namespace pelto::platform::eventstore {

namespace {

// The elements of an event the dialect can step into or compare.
enum class Element {
  kEvent,
  kSystem,
  kProvider,
  kEventId,
  kVersion,
  kLevel,
  kTask,
  kOpcode,
  kKeywords,
  kTimeCreated,
  kEventRecordId,
  kCorrelation,
  kExecution,
  kChannel,
  kComputer,
  kSecurity,
  kEventData,
  kUnknown,  // any other name: present in no event
};

// One row of the table that childOf searches; names are compared exactly, so case matters.
struct ChildName {
  Element parent;
  std::string_view name;
  Element child;
};

// Only Event and System have children here, so a step below any other element, such as Provider/X
// or EventData/Data, resolves to kUnknown.
constexpr ChildName kChildren[] = {
    {Element::kEvent, "System", Element::kSystem},
    {Element::kEvent, "EventData", Element::kEventData},
    {Element::kSystem, "Provider", Element::kProvider},
    {Element::kSystem, "EventID", Element::kEventId},
    {Element::kSystem, "Version", Element::kVersion},
    {Element::kSystem, "Level", Element::kLevel},
    {Element::kSystem, "Task", Element::kTask},
    {Element::kSystem, "Opcode", Element::kOpcode},
    {Element::kSystem, "Keywords", Element::kKeywords},
    {Element::kSystem, "TimeCreated", Element::kTimeCreated},
    {Element::kSystem, "EventRecordID", Element::kEventRecordId},
    {Element::kSystem, "Correlation", Element::kCorrelation},
    {Element::kSystem, "Execution", Element::kExecution},
    {Element::kSystem, "Channel", Element::kChannel},
    {Element::kSystem, "Computer", Element::kComputer},
    {Element::kSystem, "Security", Element::kSecurity},
};

// Linear scan returning the first matching row, e.g. (kSystem, "EventID") gives kEventId while
// (kEvent, "EventID") gives kUnknown, since EventID is listed under System only.
Element childOf(Element parent, std::string_view name) {
  for (const ChildName& entry : kChildren) {
    if (entry.parent == parent && entry.name == name) return entry.child;
  }
  return Element::kUnknown;
}

// What a comparison reads: an element's own value (attribute empty) or
// one of its attributes.
struct FieldRef {
  Element element = Element::kUnknown;
  std::string attribute;
};

using Value = std::variant<std::monostate, std::uint64_t, std::string>;

// Gives monostate when the element or attribute has no value in the record, which makes every
// comparison on it false. Element values are numbers except Channel and Computer, which are texts;
// Keywords reads as the mask keywordMask derives from the record.
Value fieldValue(const FieldRef& field, const EventRecord& r) {
  if (field.attribute.empty()) {
    switch (field.element) {
      case Element::kEventId:
        return std::uint64_t{r.eventId};
      case Element::kVersion:
        return std::uint64_t{r.version};
      case Element::kLevel:
        return std::uint64_t{r.level};
      case Element::kTask:
        return std::uint64_t{r.task};
      case Element::kOpcode:
        return std::uint64_t{r.opcode};
      case Element::kKeywords:
        return keywordMask(r.keywords);
      case Element::kEventRecordId:
        return r.recordId;
      case Element::kChannel:
        return r.channel;
      case Element::kComputer:
        return r.computer;
      // Elements such as System, TimeCreated or Security carry no value of their own here.
      default:
        return {};
    }
  }
  // The only readable attributes are Provider@Name, EventID@Qualifiers, Execution@ProcessID and
  // Execution@ThreadID; TimeCreated@SystemTime is reached only through timediff.
  switch (field.element) {
    case Element::kProvider:
      if (field.attribute == "Name") return r.provider;
      return {};
    case Element::kEventId:
      // A record without qualifiers gives monostate, so an existence test on @Qualifiers is false
      // for it.
      if (field.attribute == "Qualifiers" && r.qualifiers) return std::uint64_t{*r.qualifiers};
      return {};
    case Element::kExecution:
      if (field.attribute == "ProcessID") return std::uint64_t{r.processId};
      if (field.attribute == "ThreadID") return std::uint64_t{r.threadId};
      return {};
    default:
      return {};
  }
}

// The elements every stored event has.
bool present(Element element) { return element != Element::kUnknown; }

enum class Op { kEqual, kNotEqual, kLess, kLessEqual, kGreater, kGreaterEqual };

// Signed comparison used only by timediff, so a negative elapsed time (an event stamped after
// `now`) is below any threshold.
bool compareNumbers(std::int64_t a, Op op, std::int64_t b) {
  switch (op) {
    case Op::kEqual:
      return a == b;
    case Op::kNotEqual:
      return a != b;
    case Op::kLess:
      return a < b;
    case Op::kLessEqual:
      return a <= b;
    case Op::kGreater:
      return a > b;
    case Op::kGreaterEqual:
      return a >= b;
  }
  return false;
}

// Decimal, or hexadecimal after "0x"/"0X", and the whole text must be consumed: "0x1F" gives 31,
// "12a", "-1", "" and an out-of-range value give nullopt. A bare "0x" is too short to count as a
// prefix, so decimal parsing stops at "x" and fails.
std::optional<std::uint64_t> asNumber(std::string_view text) {
  std::uint64_t n = 0;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// XPath compares as numbers when both sides read as numbers; texts only
// for equality.
bool compareValues(const Value& field, Op op, const Value& literal) {
  // A missing field is false for every operator, "!=" included.
  if (std::holds_alternative<std::monostate>(field)) return false;
  std::optional<std::uint64_t> a, b;
  if (const auto* n = std::get_if<std::uint64_t>(&field)) a = *n;
  if (const auto* s = std::get_if<std::string>(&field)) a = asNumber(*s);
  if (const auto* n = std::get_if<std::uint64_t>(&literal)) b = *n;
  if (const auto* s = std::get_if<std::string>(&literal)) b = asNumber(*s);
  // Both sides numeric, even when one is a text: a Channel text "123" against the literal 123
  // compares equal as numbers.
  if (a && b) {
    if (op == Op::kEqual) return *a == *b;
    if (op == Op::kNotEqual) return *a != *b;
    // Values and literals fit in 63 bits but a keyword mask: compared
    // unsigned where it matters.
    switch (op) {
      case Op::kLess:
        return *a < *b;
      case Op::kLessEqual:
        return *a <= *b;
      case Op::kGreater:
        return *a > *b;
      case Op::kGreaterEqual:
        return *a >= *b;
      default:
        return false;
    }
  }
  // Numeric field against a non-numeric text literal reaches here with sa null, giving false; two
  // texts support only "=" and "!=".
  const auto* sa = std::get_if<std::string>(&field);
  const auto* sb = std::get_if<std::string>(&literal);
  if (sa == nullptr || sb == nullptr) return false;
  if (op == Op::kEqual) return *sa == *sb;
  if (op == Op::kNotEqual) return *sa != *sb;
  return false;
}

}  // namespace

// One struct serves every kind; which fields matter depends on kind. The default kind kTrue
// matches every record, which is the tree for "*" or "Event" with no predicate.
struct EventQuery::Node {
  enum class Kind { kTrue, kAnd, kOr, kStep, kCompare, kExists, kBand, kTimeDiff };
  Kind kind = Kind::kTrue;
  std::unique_ptr<Node> left, right;    // kAnd, kOr; kStep: left is the predicate (may be null)
  Element element = Element::kUnknown;  // kStep
  FieldRef field;                       // kCompare, kExists, kBand
  Op op = Op::kEqual;                   // kCompare, kTimeDiff
  Value literal;                        // kCompare
  std::uint64_t number = 0;             // kBand mask, kTimeDiff milliseconds

  // `now` is passed down unchanged, so every timediff leaf in one evaluation uses the same
  // instant; And and Or short-circuit.
  bool eval(const EventRecord& r, std::int64_t now) const {
    switch (kind) {
      case Kind::kTrue:
        return true;
      case Kind::kAnd:
        return left->eval(r, now) && right->eval(r, now);
      case Kind::kOr:
        return left->eval(r, now) || right->eval(r, now);
      case Kind::kStep:
        // Because present is true for every known element, a step reduces to its predicate; a step
        // into an unknown name such as Foo[EventID=1] is false whatever its predicate.
        return present(element) && (left == nullptr || left->eval(r, now));
      case Kind::kCompare:
        return compareValues(fieldValue(field, r), op, literal);
      case Kind::kExists:
        // Without an attribute, existence is decided by the name alone: System[Correlation] is
        // true for every record even though fieldValue gives no value for it.
        return field.attribute.empty()
                   ? present(field.element)
                   : !std::holds_alternative<std::monostate>(fieldValue(field, r));
      case Kind::kBand: {
        Value v = fieldValue(field, r);
        const auto* n = std::get_if<std::uint64_t>(&v);
        // True when any bit is shared, e.g. field 0x8020000000000000 with mask 0x20000000000000
        // gives true; a text or missing field gives false.
        return n != nullptr && (*n & number) != 0;
      }
      case Kind::kTimeDiff: {
        // 100-nanosecond units to milliseconds.
        const std::int64_t elapsed = (now - r.fileTime) / 10000;
        return compareNumbers(elapsed, op, static_cast<std::int64_t>(number));
      }
    }
    return false;
  }
};

namespace {

using Node = EventQuery::Node;
using NodePtr = std::unique_ptr<Node>;

// Converts the 0-based index to the 1-based position in the message, e.g. index 0 reads "at
// position 1".
Error invalid(std::string what, std::size_t position) {
  return Error(what + " at position " + std::to_string(position + 1), ErrorCode::kInvalidQuery,
               static_cast<int>(evt::kErrorEvtInvalidQuery));
}

// One XPath expression; `base` is where it starts in the whole text, so
// that positions count from the text's start.
class XPathParser {
 public:
  // text_ is a view, so the text must outlive the parser; queryBody keeps its unescaped body alive
  // for the whole parse call.
  XPathParser(std::string_view text, std::size_t base) : text_(text), base_(base) {}

  // Requires "*" or the whole name "Event" ("Events" fails), then at most one bracketed predicate,
  // then only blanks. A predicate replaces the kTrue root rather than wrapping it.
  Result<NodePtr> parse() {
    skipSpace();
    if (accept("*")) {
    } else if (!acceptName("Event")) {
      return fail("expected \"*\" or \"Event\"");
    }
    NodePtr root = std::make_unique<Node>();  // kTrue
    skipSpace();
    if (peek('[')) {
      ++at_;
      Result<NodePtr> predicate = orExpression(Element::kEvent);
      if (!predicate) return predicate;
      if (!expect("]")) return fail("expected \"]\"");
      root = std::move(predicate.value());
    }
    skipSpace();
    // Trailing text such as "*[Level=2] x" fails at the position of the "x".
    if (at_ != text_.size()) return fail("unexpected text");
    return root;
  }

 private:
  // Adds base_ so that positions inside a Select body count from the start of the whole query
  // text.
  Error fail(std::string what) const { return invalid(std::move(what), base_ + at_); }

  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  // Skips blanks first, so callers may consume the character with a plain ++at_.
  bool peek(char c) {
    skipSpace();
    return at_ < text_.size() && text_[at_] == c;
  }
  // A literal prefix match with no word boundary, used for punctuation and operators; words go
  // through acceptName.
  bool accept(std::string_view token) {
    skipSpace();
    if (text_.substr(at_, token.size()) != token) return false;
    at_ += token.size();
    return true;
  }
  // Failing leaves at_ after the skipped blanks, so the error position points at the unexpected
  // character.
  bool expect(std::string_view token) { return accept(token); }

  // Letters, digits, '_', '-' and '.', so "a-b" reads as one name.
  static bool nameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  }
  // Empty when the first character is neither a letter nor '_', so a number is never taken for a
  // name.
  std::string_view name() {
    skipSpace();
    std::size_t start = at_;
    if (at_ < text_.size() &&
        (std::isalpha(static_cast<unsigned char>(text_[at_])) || text_[at_] == '_')) {
      while (at_ < text_.size() && nameChar(text_[at_])) ++at_;
    }
    return text_.substr(start, at_ - start);
  }
  // `word` as a whole name, not the start of a longer one.
  bool acceptName(std::string_view word) {
    skipSpace();
    std::size_t start = at_;
    if (name() == word) return true;
    at_ = start;
    return false;
  }

  // Two-character operators come before their one-character prefixes; otherwise "<=" would be read
  // as "<" followed by a stray "=".
  std::optional<Op> comparison() {
    static constexpr std::pair<std::string_view, Op> kOps[] = {
        {"!=", Op::kNotEqual}, {"<=", Op::kLessEqual}, {">=", Op::kGreaterEqual},
        {"=", Op::kEqual},     {"<", Op::kLess},       {">", Op::kGreater},
    };
    for (auto [token, op] : kOps) {
      if (accept(token)) return op;
    }
    return std::nullopt;
  }

  // Scans letters and digits together so "0x1F" is one token; a bad token restores at_, so the
  // error points at its start.
  Result<std::uint64_t> number() {
    skipSpace();
    std::size_t start = at_;
    while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) ++at_;
    std::optional<std::uint64_t> n = asNumber(text_.substr(start, at_ - start));
    if (!n) {
      at_ = start;
      return fail("expected a number");
    }
    return *n;
  }

  // Quoted text runs verbatim to the next quote of the same kind, with no escapes; the other quote
  // may appear inside, as in "it's".
  Result<Value> literal() {
    skipSpace();
    if (at_ < text_.size() && (text_[at_] == '\'' || text_[at_] == '"')) {
      const char quote = text_[at_];
      std::size_t close = text_.find(quote, at_ + 1);
      if (close == std::string_view::npos) return fail("unterminated text");
      std::string value(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
      return Value(std::move(value));
    }
    Result<std::uint64_t> n = number();
    // The number error is replaced by a broader message at the same restored position.
    if (!n) return fail("expected a number or a quoted text");
    return Value(n.value());
  }

  // "and" binds tighter because each or-operand is an and-chain; chains are left-associative, so a
  // or b or c builds Or(Or(a, b), c).
  Result<NodePtr> orExpression(Element context) {
    Result<NodePtr> left = andExpression(context);
    if (!left) return left;
    NodePtr node = std::move(left.value());
    while (acceptName("or")) {
      Result<NodePtr> right = andExpression(context);
      if (!right) return right;
      node = join(Node::Kind::kOr, std::move(node), std::move(right.value()));
    }
    return node;
  }

  Result<NodePtr> andExpression(Element context) {
    Result<NodePtr> left = primary(context);
    if (!left) return left;
    NodePtr node = std::move(left.value());
    while (acceptName("and")) {
      Result<NodePtr> right = primary(context);
      if (!right) return right;
      node = join(Node::Kind::kAnd, std::move(node), std::move(right.value()));
    }
    return node;
  }

  static NodePtr join(Node::Kind kind, NodePtr left, NodePtr right) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    node->left = std::move(left);
    node->right = std::move(right);
    return node;
  }

  // A comparison of `field` when an operator follows, else its existence.
  Result<NodePtr> fieldTest(FieldRef field) {
    auto node = std::make_unique<Node>();
    node->field = std::move(field);
    std::optional<Op> op = comparison();
    if (!op) {
      node->kind = Node::Kind::kExists;
      return node;
    }
    Result<Value> value = literal();
    if (!value) return value.error();
    node->kind = Node::Kind::kCompare;
    node->op = *op;
    node->literal = std::move(value.value());
    return node;
  }

  // `context` is the element the predicate sits in: a bare name is a child of it and @name one of
  // its attributes, so @Name inside Provider[...] reads FieldRef{kProvider, "Name"}.
  Result<NodePtr> primary(Element context) {
    if (peek('(')) {
      ++at_;
      Result<NodePtr> inner = orExpression(context);
      if (!inner) return inner;
      if (!expect(")")) return fail("expected \")\"");
      // Parentheses add no node of their own.
      return inner;
    }
    if (peek('@')) {
      ++at_;
      std::string_view attribute = name();
      if (attribute.empty()) return fail("expected an attribute name");
      return fieldTest(FieldRef{context, std::string(attribute)});
    }
    skipSpace();
    // Kept so that an unknown function is reported at its name, not at the parenthesis.
    const std::size_t nameAt = at_;
    std::string_view word = name();
    if (word.empty()) return fail("expected a name, \"@\" or \"(\"");
    if (peek('(')) {
      ++at_;
      if (word == "band") return band(context);
      if (word == "timediff") return timeDiff(context);
      at_ = nameAt;
      return fail("unknown function");
    }
    // An unknown name becomes kUnknown, making the test false instead of a parse error.
    const Element child = childOf(context, word);
    if (peek('/')) {  // System/EventID=4624: a step whose predicate is the rest
      ++at_;
      auto step = std::make_unique<Node>();
      step->kind = Node::Kind::kStep;
      step->element = child;
      // The rest is one primary only, so in System/EventID=1 and Level=2 the Level test resolves
      // against Event, not System, and is always false.
      Result<NodePtr> rest = primary(child);
      if (!rest) return rest;
      step->left = std::move(rest.value());
      return step;
    }
    if (peek('[')) {
      ++at_;
      auto step = std::make_unique<Node>();
      step->kind = Node::Kind::kStep;
      step->element = child;
      Result<NodePtr> predicate = orExpression(child);
      if (!predicate) return predicate;
      if (!expect("]")) return fail("expected \"]\"");
      step->left = std::move(predicate.value());
      return step;
    }
    // A bare name with no step or bracket is a test of that child's own value.
    return fieldTest(FieldRef{child, {}});
  }

  // band(Name, N)
  Result<NodePtr> band(Element context) {
    std::string_view word = name();
    if (word.empty()) return fail("expected a name");
    if (!expect(",")) return fail("expected \",\"");
    Result<std::uint64_t> mask = number();
    if (!mask) return mask.error();
    if (!expect(")")) return fail("expected \")\"");
    auto node = std::make_unique<Node>();
    node->kind = Node::Kind::kBand;
    node->field = FieldRef{childOf(context, word), {}};
    node->number = mask.value();
    return node;
  }

  // timediff(@SystemTime) op N, inside TimeCreated[...]
  Result<NodePtr> timeDiff(Element context) {
    if (!expect("@")) return fail("expected \"@SystemTime\"");
    if (name() != "SystemTime") return fail("expected \"@SystemTime\"");
    if (peek(',')) return fail("timediff with a second time is not supported");
    if (!expect(")")) return fail("expected \")\"");
    std::optional<Op> op = comparison();
    if (!op) return fail("expected a comparison");
    Result<std::uint64_t> milliseconds = number();
    if (!milliseconds) return milliseconds.error();
    auto node = std::make_unique<Node>();
    if (context != Element::kTimeCreated) {
      // The attribute exists on TimeCreated only: nothing matches.
      node->kind = Node::Kind::kStep;
      // A step into kUnknown, which evaluates to false.
      node->element = Element::kUnknown;
      return node;
    }
    node->kind = Node::Kind::kTimeDiff;
    node->op = *op;
    node->number = milliseconds.value();
    return node;
  }

  std::string_view text_;
  std::size_t base_;
  // Index into text_ of the next character to read.
  std::size_t at_ = 0;
};

// --- <QueryList> ---

bool sameChannel(std::string_view a, std::string_view b) {
  // Two names match when channelFileName maps them to the same file name.
  return channelFileName(a) == channelFileName(b);
}

// A small reader of the QueryList's elements: tags with attributes, text
// bodies. Comments and other markup are not expected there.
class QueryListParser {
 public:
  QueryListParser(std::string_view text, std::string_view channel)
      : text_(text), channel_(channel) {}

  // Expects one QueryList holding Query elements that hold Select and Suppress filters. select and
  // suppress stay null when no filter names the channel; an empty <QueryList/> therefore selects
  // nothing.
  Error parse(NodePtr& select, NodePtr& suppress) {
    Tag list;
    if (Error e = open(list)) return e;
    if (list.name != "QueryList") return invalid("expected <QueryList>", list.at);
    if (!list.empty) {
      for (;;) {
        // Without </QueryList>, the loop ends when open fails at the end of the text.
        if (closing("QueryList")) break;
        Tag query;
        if (Error e = open(query)) return e;
        if (query.name != "Query") return invalid("expected <Query>", query.at);
        if (!query.empty) {
          // The Query's Path is the default for filters that have none of their own; an empty
          // <Query/> adds nothing.
          if (Error e = queryBody(attribute(query, "Path"), select, suppress)) return e;
        }
      }
    }
    skipSpace();
    if (at_ != text_.size()) return invalid("unexpected text after </QueryList>", at_);
    return Error();
  }

 private:
  struct Tag {
    // Position of the "<", used in error messages about the tag.
    std::size_t at = 0;
    std::string name;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool empty = false;  // <X/>
  };

  // The first attribute of that name wins; a missing one gives an empty text, which queryBody
  // treats as absent.
  static std::string attribute(const Tag& tag, std::string_view name) {
    for (const auto& [key, value] : tag.attributes) {
      if (key == name) return value;
    }
    return {};
  }

  void skipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }

  // `</name>` next (after blanks): consumed.
  bool closing(std::string_view name) {
    skipSpace();
    std::string token = "</" + std::string(name);
    if (text_.substr(at_, token.size()) != token) return false;
    std::size_t p = at_ + token.size();
    while (p < text_.size() && std::isspace(static_cast<unsigned char>(text_[p]))) ++p;
    if (p >= text_.size() || text_[p] != '>') return false;
    at_ = p + 1;
    return true;
  }

  // Names are letters and digits only, so a prefixed name such as a:b fails; attribute values are
  // unescaped.
  Error open(Tag& tag) {
    skipSpace();
    tag.at = at_;
    if (at_ >= text_.size() || text_[at_] != '<') return invalid("expected \"<\"", at_);
    ++at_;
    std::size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])))) ++at_;
    tag.name = std::string(text_.substr(start, at_ - start));
    if (tag.name.empty()) return invalid("expected an element name", at_);
    for (;;) {
      skipSpace();
      if (at_ >= text_.size()) return invalid("unterminated element", tag.at);
      if (text_[at_] == '>') {
        ++at_;
        return Error();
      }
      if (text_.substr(at_, 2) == "/>") {
        at_ += 2;
        tag.empty = true;
        return Error();
      }
      std::size_t keyAt = at_;
      while (at_ < text_.size() && std::isalnum(static_cast<unsigned char>(text_[at_]))) ++at_;
      std::string key(text_.substr(keyAt, at_ - keyAt));
      if (key.empty()) return invalid("expected an attribute", at_);
      skipSpace();
      if (at_ >= text_.size() || text_[at_] != '=') return invalid("expected \"=\"", at_);
      ++at_;
      skipSpace();
      if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) {
        return invalid("expected a quoted value", at_);
      }
      const char quote = text_[at_];
      std::size_t close = text_.find(quote, at_ + 1);
      if (close == std::string_view::npos) return invalid("unterminated value", at_);
      tag.attributes.emplace_back(std::move(key),
                                  unescapeXml(text_.substr(at_ + 1, close - at_ - 1)));
      at_ = close + 1;
    }
  }

  // A body is the raw text up to the next "<", unescaped afterwards, so a "<" in the XPath must be
  // written &lt;, e.g. EventID&lt;5 becomes EventID<5.
  Error queryBody(const std::string& queryPath, NodePtr& select, NodePtr& suppress) {
    for (;;) {
      if (closing("Query")) return Error();
      Tag filter;
      if (Error e = open(filter)) return e;
      const bool isSelect = filter.name == "Select";
      if (!isSelect && filter.name != "Suppress") {
        return invalid("expected <Select> or <Suppress>", filter.at);
      }
      if (filter.empty) return invalid("expected an XPath expression", at_);
      const std::size_t bodyAt = at_;
      std::size_t end = text_.find('<', at_);
      if (end == std::string_view::npos) return invalid("unterminated element", filter.at);
      std::string body = unescapeXml(text_.substr(bodyAt, end - bodyAt));
      at_ = end;
      // The closing tag must name the same filter as the opening one.
      if (!closing(filter.name)) return invalid("expected </" + filter.name + ">", at_);
      // Positions inside a body that held entities are counted as if
      // each were one character.
      Result<NodePtr> expression = XPathParser(body, bodyAt).parse();
      // Syntax errors are reported even for filters naming another channel, because parsing comes
      // before the path check.
      if (!expression) return expression.error();
      std::string path = attribute(filter, "Path");
      if (path.empty()) path = queryPath;
      if (!sameChannel(path, channel_)) continue;
      // Later filters are OR-joined with earlier ones, so three Selects build Or(Or(s1, s2), s3).
      NodePtr& target = isSelect ? select : suppress;
      if (target == nullptr) {
        target = std::move(expression.value());
      } else {
        auto either = std::make_unique<Node>();
        either->kind = Node::Kind::kOr;
        either->left = std::move(target);
        either->right = std::move(expression.value());
        target = std::move(either);
      }
    }
  }

  std::string_view text_;
  std::string_view channel_;
  std::size_t at_ = 0;
};

}  // namespace

// Trimming only decides the kind of query; the untrimmed text goes to the parsers so positions
// count from its true start.
Result<EventQuery> EventQuery::parse(std::string_view text, std::string_view channel) {
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  std::string_view rest = text.substr(first);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) {
    rest.remove_suffix(1);
  }
  EventQuery query;
  // A default query keeps everything_ true with null trees; blank text counts as "*".
  if (rest.empty() || rest == "*") return query;
  query.everything_ = false;
  if (rest.front() == '<') {
    NodePtr select, suppress;
    if (Error e = QueryListParser(text, channel).parse(select, suppress)) return e;
    query.select_ = std::move(select);
    query.suppress_ = std::move(suppress);
    return query;
  }
  Result<NodePtr> expression = XPathParser(text, 0).parse();
  if (!expression) return expression.error();
  query.select_ = std::move(expression.value());
  return query;
}

// A record needs a select tree that matches and no suppress tree that matches; a QueryList with no
// filters for this channel matches nothing.
bool EventQuery::matches(const EventRecord& record, std::int64_t nowFileTime) const {
  if (everything_) return true;
  if (select_ == nullptr || !select_->eval(record, nowFileTime)) return false;
  return suppress_ == nullptr || !suppress_->eval(record, nowFileTime);
}

// Single pass over the text: "a&amp;&lt;b" gives "a&<b", and "&amp;lt;" gives "&lt;", not "<".
// Character references such as "&#60;" stay as they are.
std::string unescapeXml(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    if (text[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          // Together with the loop's ++i, this steps past the whole entity.
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i];
  }
  return out;
}

}  // namespace pelto::platform::eventstore
