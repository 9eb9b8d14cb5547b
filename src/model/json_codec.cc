// The only user of the JSON library. Encoding writes the text directly (results are
// encoded for every run, so no document tree is built); decoding reads SAX events so
// that members come in document order, a later member for the same field wins, and
// deep nesting never recurses.

#include "model/json_codec.h"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "util/ascii.h"
#include "util/utf8.h"

namespace taviro::model {
namespace {

using Json = nlohmann::json;
using util::Status;

// ---------------------------------------------------------------------------
// Encoding. Our records have no "absent" state for lists or the map, so an empty
// list encodes as [] and empty parameters as {}; nothing is ever left out.

// Appends `text` as a JSON string. Bytes that are not valid UTF-8 become U+FFFD so
// that the output is always valid JSON.
void AppendString(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      size_t j = i + 1;  // copy a run of plain ASCII at once
      while (j < n) {
        const unsigned char c = static_cast<unsigned char>(text[j]);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++j;
      }
      out->append(text.data() + i, j - i);
      i = j;
      continue;
    }
    if (b < 0x80) {
      out->push_back('\\');
      switch (b) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '\b':
          out->push_back('b');
          break;
        case '\f':
          out->push_back('f');
          break;
        case '\n':
          out->push_back('n');
          break;
        case '\r':
          out->push_back('r');
          break;
        case '\t':
          out->push_back('t');
          break;
        default:
          out->append("u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0x0F]);
      }
      ++i;
      continue;
    }
    char32_t code_point = 0;
    const size_t len = util::DecodeUtf8(text.substr(i), &code_point);
    if (len != 0) {
      out->append(text.data() + i, len);
      i += len;
    } else {
      out->append("\\ufffd");
      ++i;
    }
  }
  out->push_back('"');
}

void AppendUuid(const Uuid& id, std::string* out) {
  out->push_back('"');
  id.AppendTo(out);
  out->push_back('"');
}

Status AppendTime(const Time& t, std::string* out) {
  out->push_back('"');
  Status s = AppendRfc3339(t, out);
  out->push_back('"');
  return s;
}

void AppendInt(int64_t value, std::string* out) {
  fmt::format_to(std::back_inserter(*out), "{}", value);
}

void AppendStringList(const std::vector<std::string>& list, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out->push_back(',');
    AppendString(list[i], out);
  }
  out->push_back(']');
}

Status AppendCheck(const Check& check, std::string* out) {
  out->append("{\"ID\":");
  AppendUuid(check.id, out);
  out->append(",\"Name\":");
  AppendString(check.name, out);
  out->append(",\"Type\":");
  AppendInt(static_cast<int32_t>(check.type), out);
  // std::map iterates in byte order of the keys, the order on the wire.
  out->append(",\"Parameters\":{");
  bool first = true;
  for (const auto& [key, value] : check.parameters) {
    if (!first) out->push_back(',');
    first = false;
    AppendString(key, out);
    out->push_back(':');
    AppendString(value, out);
  }
  out->append("},\"Interval\":");
  AppendInt(check.interval, out);
  out->append(",\"Roles\":");
  AppendStringList(check.roles, out);
  out->append(",\"Tags\":");
  AppendStringList(check.tags, out);
  out->append(",\"Modified\":");
  Status s = AppendTime(check.modified, out);
  out->push_back('}');
  return s;
}

// ---------------------------------------------------------------------------
// Decoding.

// Deeper documents are refused: no record of ours nests more than four levels, and
// the limit bounds the work spent on hostile bodies.
constexpr int kMaxDepth = 10000;

// A decoded element costs far more memory than its text ("{}," is three bytes, a
// Check some hundreds), so a body of a few megabytes could otherwise grow into
// gigabytes. Documents beyond these counts are refused; no subject runs that many.
constexpr size_t kMaxChecks = 100000;
// Texts in lists and parameter entries, over the whole document.
constexpr size_t kMaxElements = 1000000;

enum class Field : uint8_t {
  kSkip,
  kId,
  kName,
  kType,
  kParameters,
  kInterval,
  kRoles,
  kTags,
  kModified,
  kCoordinators,
  kChecks,
  kSubjectId,
  kCheckId,
  kTime,
  kStatus,
};

struct FieldName {
  std::string_view name;
  Field field;
};

// Field order matters for case-insensitive matching: the first match wins.
constexpr FieldName kCheckFields[] = {
    {"ID", Field::kId},
    {"Name", Field::kName},
    {"Type", Field::kType},
    {"Parameters", Field::kParameters},
    {"Interval", Field::kInterval},
    {"Roles", Field::kRoles},
    {"Tags", Field::kTags},
    {"Modified", Field::kModified},
};
constexpr FieldName kConfigFields[] = {
    {"ID", Field::kId},
    {"Name", Field::kName},
    {"Coordinators", Field::kCoordinators},
    {"Checks", Field::kChecks},
    {"Modified", Field::kModified},
};
// The embedded SubjectCheckId contributes its two fields first.
constexpr FieldName kResultFields[] = {
    {"SubjectID", Field::kSubjectId}, {"CheckID", Field::kCheckId}, {"ID", Field::kId},
    {"Time", Field::kTime},           {"Status", Field::kStatus},
};

// True when `key` equals the ASCII field name `name` with letter case ignored. Under
// Unicode case folding two non-ASCII letters fold onto ASCII ones: KELVIN SIGN onto
// k and LATIN SMALL LETTER LONG S onto s.
bool FoldEquals(std::string_view key, std::string_view name) {
  size_t k = 0;
  for (const char want : name) {
    const char lower_want = util::AsciiLower(want);
    if (k >= key.size()) return false;
    char got = key[k];
    if (key.compare(k, 3, "\xE2\x84\xAA") == 0) {
      got = 'k';
      k += 3;
    } else if (key.compare(k, 2, "\xC5\xBF") == 0) {
      got = 's';
      k += 2;
    } else {
      got = util::AsciiLower(got);
      ++k;
    }
    if (got != lower_want) return false;
  }
  return k == key.size();
}

template <size_t N>
Field MatchField(std::string_view key, const FieldName (&fields)[N]) {
  for (const FieldName& f : fields) {
    if (f.name == key) return f.field;
  }
  for (const FieldName& f : fields) {
    if (FoldEquals(key, f.name)) return f.field;
  }
  return Field::kSkip;
}

enum class Kind : uint8_t { kCheck, kConfig, kResult, kStringList, kCheckList, kParameters };

// What the next value fills.
enum class Slot : uint8_t {
  kRoot,
  kSkip,
  kUuid,
  kText,
  kInt32,
  kTime,
  kStringList,
  kParameters,
  kCheckList,
  kListString,  // one element of a list of texts
  kListCheck,   // one element of the list of checks
  kParamValue,  // the value of one parameter
};

// What a kInt32 slot points at.
enum class IntKind : uint8_t { kInt32, kCheckType, kCheckStatus };

struct Target {
  explicit Target(Slot s, void* p = nullptr, std::string_view w = {}, std::string_view t = {},
                  IntKind k = IntKind::kInt32)
      : slot(s), ptr(p), where(w), type(t), int_kind(k) {}

  Slot slot;
  void* ptr;
  std::string_view where;  // "Check.Interval", for error texts
  std::string_view type;   // "int32", for error texts
  IntKind int_kind;
};

void StoreInt32(const Target& t, int32_t value) {
  switch (t.int_kind) {
    case IntKind::kInt32:
      *static_cast<int32_t*>(t.ptr) = value;
      break;
    case IntKind::kCheckType:
      *static_cast<CheckType*>(t.ptr) = static_cast<CheckType>(value);
      break;
    case IntKind::kCheckStatus:
      *static_cast<CheckStatus*>(t.ptr) = static_cast<CheckStatus>(value);
      break;
  }
}

// An open object or array that we are filling.
struct Frame {
  Frame(Kind k, void* p, std::string_view w = {}) : kind(k), ptr(p), where(w) {}

  Kind kind;
  void* ptr;
  std::string_view where;        // lists and parameters: the field they fill
  Field pending = Field::kSkip;  // objects: the field of the next value
  std::string key;               // parameters: the member of the next value
};

// Receives the parser's events and fills the record. The first error of a value is
// kept and later values are ignored, but parsing runs to the end so that a
// syntactically bad body reports its syntax error, whatever came before it.
class Decoder : public nlohmann::json_sax<Json> {
 public:
  Decoder(Kind root_kind, void* root) : root_kind_(root_kind), root_(root) {}

  bool null() override {
    if (Ignoring()) return true;
    const Target t = Current();
    switch (t.slot) {
      case Slot::kRoot:
        root_null_ = true;
        break;
      case Slot::kSkip:
      case Slot::kText:
      case Slot::kInt32:
        break;  // null leaves texts and numbers as they are
      case Slot::kUuid:
      case Slot::kTime:
        return TypeError("null", t);
      case Slot::kStringList:
        static_cast<std::vector<std::string>*>(t.ptr)->clear();
        break;
      case Slot::kParameters:
        static_cast<Parameters*>(t.ptr)->clear();
        break;
      case Slot::kCheckList:
        static_cast<std::vector<Check>*>(t.ptr)->clear();
        break;
      case Slot::kListString:
        if (!CountElement()) return false;
        static_cast<std::vector<std::string>*>(t.ptr)->emplace_back();
        break;
      case Slot::kListCheck:
        if (!CountCheck()) return false;
        static_cast<std::vector<Check>*>(t.ptr)->emplace_back();
        break;
      case Slot::kParamValue:
        if (!CountElement()) return false;
        // A fresh entry that null leaves as it is: empty.
        static_cast<Parameters*>(t.ptr)->insert_or_assign(std::move(frames_.back().key),
                                                          std::string());
        break;
    }
    return true;
  }

  bool boolean(bool value) override {
    if (Ignoring()) return true;
    const Target t = Current();
    if (t.slot == Slot::kSkip) return true;
    return TypeError(value ? "bool true" : "bool false", t);
  }

  bool number_integer(number_integer_t value) override {
    if (Ignoring()) return true;
    const Target t = Current();
    if (t.slot == Slot::kSkip) return true;
    if (t.slot == Slot::kInt32 && value >= std::numeric_limits<int32_t>::min() &&
        value <= std::numeric_limits<int32_t>::max()) {
      StoreInt32(t, static_cast<int32_t>(value));
      return true;
    }
    return TypeError(fmt::format("number {}", value), t);
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (Ignoring()) return true;
    const Target t = Current();
    if (t.slot == Slot::kSkip) return true;
    if (t.slot == Slot::kInt32 &&
        value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      StoreInt32(t, static_cast<int32_t>(value));
      return true;
    }
    return TypeError(fmt::format("number {}", value), t);
  }

  // A fraction or an exponent (60.0, 6e1) never makes an integer.
  bool number_float(number_float_t, const string_t& literal) override {
    if (Ignoring()) return true;
    const Target t = Current();
    if (t.slot == Slot::kSkip) return true;
    return TypeError(fmt::format("number {}", literal), t);
  }

  bool string(string_t& value) override {
    if (Ignoring()) return true;
    const Target t = Current();
    switch (t.slot) {
      case Slot::kSkip:
        return true;
      case Slot::kUuid:
        return Keep(ParseUuid(value, static_cast<Uuid*>(t.ptr)));
      case Slot::kTime:
        return Keep(ParseRfc3339(value, static_cast<Time*>(t.ptr)));
      case Slot::kText:
        *static_cast<std::string*>(t.ptr) = std::move(value);
        return true;
      case Slot::kListString:
        if (!CountElement()) return false;
        static_cast<std::vector<std::string>*>(t.ptr)->push_back(std::move(value));
        return true;
      case Slot::kParamValue:
        if (!CountElement()) return false;
        // A key named again takes the later value.
        static_cast<Parameters*>(t.ptr)->insert_or_assign(std::move(frames_.back().key),
                                                          std::move(value));
        return true;
      default:
        return TypeError("string", t);
    }
  }

  bool binary(binary_t&) override {
    if (Ignoring()) return true;
    return TypeError("binary", Current());
  }

  bool start_object(std::size_t) override {
    if (!Enter()) return false;
    if (Ignoring()) return SkipNested();
    const Target t = Current();
    switch (t.slot) {
      case Slot::kRoot:
        frames_.emplace_back(root_kind_, root_);
        return true;
      case Slot::kSkip:
        skip_depth_ = 1;
        return true;
      case Slot::kParameters:
        frames_.emplace_back(Kind::kParameters, t.ptr, t.where);
        return true;
      case Slot::kListCheck: {
        if (!CountCheck()) return false;
        auto* checks = static_cast<std::vector<Check>*>(t.ptr);
        checks->emplace_back();
        // Only the newest element is referenced, and the next one is added after
        // this frame is closed, so growing the vector cannot leave it dangling.
        frames_.emplace_back(Kind::kCheck, &checks->back());
        return true;
      }
      default:
        return TypeError("object", t);
    }
  }

  bool start_array(std::size_t) override {
    if (!Enter()) return false;
    if (Ignoring()) return SkipNested();
    const Target t = Current();
    switch (t.slot) {
      case Slot::kSkip:
        skip_depth_ = 1;
        return true;
      case Slot::kStringList:
        static_cast<std::vector<std::string>*>(t.ptr)->clear();
        frames_.emplace_back(Kind::kStringList, t.ptr, t.where);
        return true;
      case Slot::kCheckList:
        static_cast<std::vector<Check>*>(t.ptr)->clear();
        frames_.emplace_back(Kind::kCheckList, t.ptr, t.where);
        return true;
      default:
        return TypeError("array", t);
    }
  }

  bool key(string_t& name) override {
    if (Ignoring()) return true;
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kCheck:
        f.pending = MatchField(name, kCheckFields);
        break;
      case Kind::kConfig:
        f.pending = MatchField(name, kConfigFields);
        break;
      case Kind::kResult:
        f.pending = MatchField(name, kResultFields);
        break;
      case Kind::kParameters:
        f.key = std::move(name);
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() override { return Leave(); }
  bool end_array() override { return Leave(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_error_ = e.what();
    return false;
  }

  // The outcome once parsing has stopped (`parsed` is what the parser returned).
  Status Result(bool parsed) const {
    if (!syntax_error_.empty()) return Status::Error(syntax_error_);
    if (!parsed) return Status::Error("json: the body could not be parsed");
    if (failed_) return error_;
    return Status::OK();
  }
  bool root_null() const { return root_null_; }

 private:
  bool Ignoring() const { return failed_ || skip_depth_ > 0; }

  bool Enter() {
    if (++depth_ > kMaxDepth) {
      syntax_error_ = fmt::format("json: exceeded max depth of {}", kMaxDepth);
      return false;
    }
    return true;
  }

  // Count one more check or list element; past the limit, parsing stops with an error.
  bool CountCheck() {
    if (++checks_ <= kMaxChecks) return true;
    syntax_error_ = fmt::format("json: more than {} checks in one document", kMaxChecks);
    return false;
  }
  bool CountElement() {
    if (++elements_ <= kMaxElements) return true;
    syntax_error_ = fmt::format("json: more than {} list elements and parameters in one document",
                                kMaxElements);
    return false;
  }

  bool SkipNested() {
    if (skip_depth_ > 0) ++skip_depth_;
    return true;
  }

  bool Leave() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (!failed_) {
      frames_.pop_back();
    }
    return true;
  }

  bool Keep(Status s) {
    if (!s.ok()) {
      failed_ = true;
      error_ = std::move(s);
    }
    return true;
  }

  bool TypeError(std::string_view what, const Target& t) {
    failed_ = true;
    if (t.slot == Slot::kRoot) {
      error_ = Status::Error(
          fmt::format("json: cannot unmarshal {} into value of type {}", what, RootName()));
    } else {
      error_ = Status::Error(
          fmt::format("json: cannot unmarshal {} into field {} of type {}", what, t.where, t.type));
    }
    return true;  // go on, so that a later syntax error still wins
  }

  std::string_view RootName() const {
    switch (root_kind_) {
      case Kind::kConfig:
        return "AgentConfig";
      case Kind::kResult:
        return "CheckResult";
      default:
        return "Check";
    }
  }

  Target Current() {
    if (frames_.empty()) return Target(Slot::kRoot);
    Frame& f = frames_.back();
    switch (f.kind) {
      case Kind::kCheck:
        return CheckTarget(static_cast<model::Check*>(f.ptr), f.pending);
      case Kind::kConfig:
        return ConfigTarget(static_cast<AgentConfig*>(f.ptr), f.pending);
      case Kind::kResult:
        return ResultTarget(static_cast<CheckResult*>(f.ptr), f.pending);
      case Kind::kStringList:
        return Target(Slot::kListString, f.ptr, f.where, "string");
      case Kind::kCheckList:
        return Target(Slot::kListCheck, f.ptr, f.where, "Check");
      case Kind::kParameters:
        return Target(Slot::kParamValue, f.ptr, f.where, "string");
    }
    return Target(Slot::kSkip);
  }

  static Target CheckTarget(model::Check* c, Field field) {
    switch (field) {
      case Field::kId:
        return Target(Slot::kUuid, &c->id, "Check.ID", "UUID");
      case Field::kName:
        return Target(Slot::kText, &c->name, "Check.Name", "string");
      case Field::kType:
        return Target(Slot::kInt32, &c->type, "Check.Type", "CheckType", IntKind::kCheckType);
      case Field::kParameters:
        return Target(Slot::kParameters, &c->parameters, "Check.Parameters", "map[string]string");
      case Field::kInterval:
        return Target(Slot::kInt32, &c->interval, "Check.Interval", "int32");
      case Field::kRoles:
        return Target(Slot::kStringList, &c->roles, "Check.Roles", "[]string");
      case Field::kTags:
        return Target(Slot::kStringList, &c->tags, "Check.Tags", "[]string");
      case Field::kModified:
        return Target(Slot::kTime, &c->modified, "Check.Modified", "time");
      default:
        return Target(Slot::kSkip);
    }
  }

  static Target ConfigTarget(AgentConfig* c, Field field) {
    switch (field) {
      case Field::kId:
        return Target(Slot::kUuid, &c->id, "AgentConfig.ID", "UUID");
      case Field::kName:
        return Target(Slot::kText, &c->name, "AgentConfig.Name", "string");
      case Field::kCoordinators:
        return Target(Slot::kStringList, &c->coordinators, "AgentConfig.Coordinators", "[]string");
      case Field::kChecks:
        return Target(Slot::kCheckList, &c->checks, "AgentConfig.Checks", "[]Check");
      case Field::kModified:
        return Target(Slot::kTime, &c->modified, "AgentConfig.Modified", "time");
      default:
        return Target(Slot::kSkip);
    }
  }

  static Target ResultTarget(CheckResult* r, Field field) {
    switch (field) {
      case Field::kSubjectId:
        return Target(Slot::kUuid, &r->subject_check.subject_id, "CheckResult.SubjectID", "UUID");
      case Field::kCheckId:
        return Target(Slot::kUuid, &r->subject_check.check_id, "CheckResult.CheckID", "UUID");
      case Field::kId:
        return Target(Slot::kUuid, &r->id, "CheckResult.ID", "UUID");
      case Field::kTime:
        return Target(Slot::kTime, &r->time, "CheckResult.Time", "time");
      case Field::kStatus:
        return Target(Slot::kInt32, &r->status, "CheckResult.Status", "CheckStatus",
                      IntKind::kCheckStatus);
      default:
        return Target(Slot::kSkip);
    }
  }

  const Kind root_kind_;
  void* const root_;
  std::vector<Frame> frames_;
  int depth_ = 0;        // every open object or array
  int skip_depth_ = 0;   // open containers inside a skipped value
  size_t checks_ = 0;    // checks decoded so far
  size_t elements_ = 0;  // list texts and parameter entries decoded so far
  bool root_null_ = false;
  bool failed_ = false;
  Status error_;
  std::string syntax_error_;
};

// Error texts quote pieces of the body (a whole token, a whole UUID text); a hostile
// peer must not turn them into megabyte log lines.
constexpr size_t kMaxErrorText = 1024;

Status Bounded(Status s) {
  if (s.message().size() <= kMaxErrorText) return s;
  size_t cut = kMaxErrorText;
  while (cut > 0 && (static_cast<unsigned char>(s.message()[cut]) & 0xC0) == 0x80) --cut;
  return Status::Error(s.message().substr(0, cut) + "...");
}

template <typename Record>
Status Decode(std::string_view body, Kind kind, Record* out) {
  Record fresh;
  Decoder decoder(kind, &fresh);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(body.data(), body.data() + body.size(), &decoder);
  } catch (const std::exception& e) {
    return Bounded(Status::Error(e.what()));
  }
  Status s = decoder.Result(parsed);
  if (!s.ok()) return Bounded(std::move(s));
  if (!decoder.root_null()) *out = std::move(fresh);
  return Status::OK();
}

template <typename Record, typename Fn>
Status Encode(const Record& record, std::string* out, Fn append) {
  std::string text;
  text.reserve(256);
  Status s = append(record, &text);
  if (s.ok()) *out = std::move(text);
  return s;
}

}  // namespace

Status EncodeJson(const CheckResult& result, std::string* out) {
  return Encode(result, out, [](const CheckResult& r, std::string* text) {
    text->append("{\"SubjectID\":");
    AppendUuid(r.subject_check.subject_id, text);
    text->append(",\"CheckID\":");
    AppendUuid(r.subject_check.check_id, text);
    text->append(",\"ID\":");
    AppendUuid(r.id, text);
    text->append(",\"Time\":");
    Status s = AppendTime(r.time, text);
    text->append(",\"Status\":");
    AppendInt(static_cast<int32_t>(r.status), text);
    text->push_back('}');
    return s;
  });
}

Status EncodeJson(const Check& check, std::string* out) { return Encode(check, out, AppendCheck); }

Status EncodeJson(const AgentConfig& config, std::string* out) {
  return Encode(config, out, [](const AgentConfig& c, std::string* text) {
    text->append("{\"ID\":");
    AppendUuid(c.id, text);
    text->append(",\"Name\":");
    AppendString(c.name, text);
    text->append(",\"Coordinators\":");
    AppendStringList(c.coordinators, text);
    text->append(",\"Checks\":[");
    for (size_t i = 0; i < c.checks.size(); ++i) {
      if (i > 0) text->push_back(',');
      Status s = AppendCheck(c.checks[i], text);
      if (!s.ok()) return s;
    }
    text->append("],\"Modified\":");
    Status s = AppendTime(c.modified, text);
    text->push_back('}');
    return s;
  });
}

Status DecodeJson(std::string_view body, AgentConfig* out) {
  return Decode(body, Kind::kConfig, out);
}

Status DecodeJson(std::string_view body, CheckResult* out) {
  return Decode(body, Kind::kResult, out);
}

Status DecodeJson(std::string_view body, Check* out) { return Decode(body, Kind::kCheck, out); }

}  // namespace taviro::model
