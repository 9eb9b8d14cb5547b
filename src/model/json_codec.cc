// The only user of the JSON library. Both directions are driven by the record layouts
// of record_layout.h. Encoding writes the text directly (results are encoded for every
// run, so no document tree is built); decoding reads SAX events so that members come in
// document order, a later member for the same field wins, and deep nesting never
// recurses.

#include "model/json_codec.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "model/record_layout.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace taviro::model {
namespace {

using Json = nlohmann::json;
using util::Status;

// ---------------------------------------------------------------------------
// Text pieces.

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
      // The two-character escapes where JSON has one, \u00XX for other control bytes.
      static constexpr std::string_view kEscaped("\"\\\b\f\n\r\t");
      static constexpr std::string_view kLetters("\"\\bfnrt");
      out->push_back('\\');
      if (const size_t k = kEscaped.find(static_cast<char>(b)); k != std::string_view::npos) {
        out->push_back(kLetters[k]);
      } else {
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

// ---------------------------------------------------------------------------
// How each type of value travels. A scalar type names itself for error texts and
// declares the JSON forms it takes; lists, the parameter map and records are handled
// by their shape. A member of any other type does not compile.

template <typename T>
struct ScalarRules;

// null leaves these as they are.
struct KeptByNull {
  static constexpr bool kNullKeeps = true;
};

template <>
struct ScalarRules<Uuid> {
  static constexpr std::string_view kType = "UUID";
  static bool Encode(const Uuid& id, std::string* out, Status*) {
    AppendUuid(id, out);
    return true;
  }
  static Status FromString(std::string&& text, Uuid* out) { return ParseUuid(text, out); }
};

template <>
struct ScalarRules<Time> {
  static constexpr std::string_view kType = "time";
  static bool Encode(const Time& t, std::string* out, Status* error) {
    Status s = AppendTime(t, out);
    if (s.ok()) return true;
    *error = std::move(s);
    return false;
  }
  static Status FromString(std::string&& text, Time* out) { return ParseRfc3339(text, out); }
};

template <>
struct ScalarRules<std::string> : KeptByNull {
  static constexpr std::string_view kType = "string";
  static bool Encode(const std::string& text, std::string* out, Status*) {
    AppendString(text, out);
    return true;
  }
  static Status FromString(std::string&& text, std::string* out) {
    *out = std::move(text);
    return Status::OK();
  }
};

template <>
struct ScalarRules<bool> : KeptByNull {
  static constexpr std::string_view kType = "bool";
  static bool Encode(bool value, std::string* out, Status*) {
    out->append(value ? "true" : "false");
    return true;
  }
  static Status FromBool(bool value, bool* out) {
    *out = value;
    return Status::OK();
  }
};

// Whole numbers within the 32-bit range; any number is kept, named or not.
template <typename T>
struct Int32Rules : KeptByNull {
  static bool Encode(T value, std::string* out, Status*) {
    AppendInt(static_cast<int32_t>(value), out);
    return true;
  }
  static Status FromInt32(int32_t value, T* out) {
    *out = static_cast<T>(value);
    return Status::OK();
  }
};

template <>
struct ScalarRules<int32_t> : Int32Rules<int32_t> {
  static constexpr std::string_view kType = "int32";
};
template <>
struct ScalarRules<CheckType> : Int32Rules<CheckType> {
  static constexpr std::string_view kType = "CheckType";
};
template <>
struct ScalarRules<CheckStatus> : Int32Rules<CheckStatus> {
  static constexpr std::string_view kType = "CheckStatus";
};

template <typename T>
concept Scalar = requires {
  ScalarRules<T>::kType;
};
// The JSON forms a scalar takes.
template <typename T>
concept KeptByNullValue = requires {
  ScalarRules<T>::kNullKeeps;
};
template <typename T>
concept FromBool = requires(T* out) {
  ScalarRules<T>::FromBool(true, out);
};
template <typename T>
concept FromInt32 = requires(T* out) {
  ScalarRules<T>::FromInt32(0, out);
};
template <typename T>
concept FromString = requires(T* out) {
  ScalarRules<T>::FromString(std::string(), out);
};

template <typename T>
struct ListOf {
  static constexpr bool kIsList = false;
};
template <typename E>
struct ListOf<std::vector<E>> {
  static constexpr bool kIsList = true;
  using Element = E;
};
template <typename T>
concept List = ListOf<T>::kIsList;

template <typename T>
concept Map = std::is_same_v<T, Parameters>;

// The type's name in error texts: "int32", "[]string", "map[string]string", "Check".
template <typename T>
std::string TypeName() {
  if constexpr (Scalar<T>) {
    return std::string(ScalarRules<T>::kType);
  } else if constexpr (WireRecord<T>) {
    return std::string(Layout<T>::kName);
  } else if constexpr (Map<T>) {
    return "map[string]string";
  } else {
    static_assert(List<T>, "no JSON form for this type");
    return "[]" + TypeName<typename ListOf<T>::Element>();
  }
}

// ---------------------------------------------------------------------------
// Encoding. Our records have no "absent" state for lists or the map, so an empty
// list encodes as [] and empty parameters as {}; only an extension member at its
// default is left out.

// A member's name as it goes out, built at compile time with what precedes it: `{"ID":`
// for the first member, which opens the record, `,"Name":` for the others.
struct MemberKey {
  std::array<char, 64> text{};
  size_t size = 0;

  constexpr MemberKey(std::string_view name, bool first) {
    if (name.size() + 4 > text.size()) throw "member name too long";  // fails to compile
    text[size++] = first ? '{' : ',';
    text[size++] = '"';
    for (char c : name) text[size++] = c;
    text[size++] = '"';
    text[size++] = ':';
  }
  constexpr std::string_view view() const { return {text.data(), size}; }
};

template <WireRecord R>
constexpr size_t kMemberCount =
    std::tuple_size_v<std::remove_cvref_t<decltype(Layout<R>::kMembers)>>;

template <WireRecord R, size_t I>
constexpr MemberKey kMemberKey(std::get<I>(Layout<R>::kMembers).name, I == 0);

// Each appends the value to `*out`; on failure (a time whose year lies outside
// 0..9999) it returns false with `*error` set, and `*out` holds a partial text.
template <typename T>
bool EncodeValue(const T& value, std::string* out, Status* error);

template <WireRecord R, size_t I>
bool EncodeMember(const R& record, std::string* out, Status* error) {
  constexpr const auto& member = std::get<I>(Layout<R>::kMembers);
  using V = typename std::remove_cvref_t<decltype(member)>::ValueType;
  const V& value = member.Of(record);
  if constexpr (member.presence == Presence::kExtension) {
    // The first member opens the record, so it is always written.
    static_assert(I > 0, "a record cannot start with an extension member");
    if (value == V{}) return true;
  }
  constexpr std::string_view key = kMemberKey<R, I>.view();
  out->append(key.data(), key.size());
  return EncodeValue(value, out, error);
}

template <WireRecord R, size_t... I>
bool EncodeRecord(const R& record, std::string* out, Status* error, std::index_sequence<I...>) {
  if (!(EncodeMember<R, I>(record, out, error) && ...)) return false;
  out->push_back('}');
  return true;
}

template <typename T>
bool EncodeValue(const T& value, std::string* out, Status* error) {
  if constexpr (WireRecord<T>) {
    return EncodeRecord(value, out, error, std::make_index_sequence<kMemberCount<T>>());
  } else if constexpr (Map<T>) {
    // std::map iterates in byte order of the keys, the order on the wire.
    out->push_back('{');
    bool first = true;
    for (const auto& [key, text] : value) {
      if (!first) out->push_back(',');
      first = false;
      AppendString(key, out);
      out->push_back(':');
      AppendString(text, out);
    }
    out->push_back('}');
    return true;
  } else if constexpr (List<T>) {
    out->push_back('[');
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out->push_back(',');
      if (!EncodeValue(value[i], out, error)) return false;
    }
    out->push_back(']');
    return true;
  } else {
    return ScalarRules<T>::Encode(value, out, error);
  }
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

template <WireRecord R>
constexpr auto kMemberNames = std::apply(
    [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
    Layout<R>::kMembers);

// The index of the member that `key` names: the exact name, else the first in wire
// order that matches regardless of case; -1 for none.
template <WireRecord R>
int MatchMember(std::string_view key) {
  const auto& names = kMemberNames<R>;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (FoldEquals(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// Calls `fn` with member number `index` of R's layout and returns what it returns.
template <WireRecord R, typename Fn, size_t... I>
bool WithMember(int index, Fn&& fn, std::index_sequence<I...>) {
  bool result = true;
  const bool found =
      ((static_cast<int>(I) == index && (result = fn(std::get<I>(Layout<R>::kMembers)), true)) ||
       ...);
  return found && result;
}
template <WireRecord R, typename Fn>
bool WithMember(int index, Fn&& fn) {
  return WithMember<R>(index, fn, std::make_index_sequence<kMemberCount<R>>());
}

// Where a value goes, for error texts: "field Check.Interval".
struct Place {
  std::string_view record;
  std::string_view member;
};

// An open object or array that we are filling.
struct FrameBase {
  Place place;             // lists and the map: the member they fill
  int depth = 0;           // the nesting level of its container
  bool extension = false;  // it fills an extension member
};
template <WireRecord R>
struct RecordFrame : FrameBase {
  R* record = nullptr;
  int pending = -1;  // the member of the next value, -1 for one to skip
};
template <typename E>
struct ListFrame : FrameBase {
  std::vector<E>* list = nullptr;
};
struct MapFrame : FrameBase {
  Parameters* map = nullptr;
  std::string key = {};  // the entry of the next value
};

// Every container of the layouts. A container missing here does not compile.
using Frame =
    std::variant<RecordFrame<AgentConfig>, RecordFrame<Check>, RecordFrame<CheckResult>,
                 RecordFrame<Delivery>, ListFrame<std::string>, ListFrame<Check>, MapFrame>;

// The containers of the parser: which value types take each, and the frame it opens.
struct ObjectStart {
  static constexpr std::string_view kWhat = "object";
  template <typename V>
  static constexpr bool kOpens = WireRecord<V> || Map<V>;
  template <typename V>
  static Frame Open(V* value, FrameBase base) {
    if constexpr (WireRecord<V>) {
      return RecordFrame<V>{base, value};
    } else {
      return MapFrame{base, value};  // entries add to those of an earlier member
    }
  }
};
struct ArrayStart {
  static constexpr std::string_view kWhat = "array";
  template <typename V>
  static constexpr bool kOpens = List<V>;
  template <typename V>
  static Frame Open(V* list, FrameBase base) {
    list->clear();
    return ListFrame<typename ListOf<V>::Element>{base, list};
  }
};

// What the next value fills.
struct SkipSlot {};  // an unknown member or its insides
template <typename V>
struct RootSlot {  // the whole body
  V* value;
};
template <typename V>
struct MemberSlot {  // a member of a record
  V* value;
  Place place;
  bool extension;
};
template <typename E>
struct ElementSlot {  // a new element of a list
  std::vector<E>* list;
  Place place;
};
struct EntrySlot {  // the value of one parameter
  Parameters* map;
  std::string* key;
  Place place;
};

template <typename S>
struct SlotValue;
template <typename V>
struct SlotValue<RootSlot<V>> {
  using Type = V;
};
template <typename V>
struct SlotValue<MemberSlot<V>> {
  using Type = V;
};
template <typename E>
struct SlotValue<ElementSlot<E>> {
  using Type = E;
};
template <>
struct SlotValue<EntrySlot> {
  using Type = std::string;
};

template <typename S>
constexpr bool kIsRoot = false;
template <typename V>
constexpr bool kIsRoot<RootSlot<V>> = true;

// The scalar events of the parser. Each says whether a value of type T takes it
// and stores it.
struct NullEvent {
  template <typename T>
  bool Takes() const {
    if constexpr (Scalar<T>) {
      return KeptByNullValue<T>;
    } else {
      return true;
    }
  }
  template <typename T>
  Status Store(T* value) const {
    if constexpr (List<T> || Map<T>) value->clear();  // null empties lists and the map
    return Status::OK();
  }
  std::string What() const { return "null"; }
};

struct BoolEvent {
  bool value;
  template <typename T>
  bool Takes() const {
    return FromBool<T>;
  }
  template <typename T>
  Status Store(T* out) const {
    if constexpr (FromBool<T>) return ScalarRules<T>::FromBool(value, out);
    return Status::OK();  // not reached: Takes() said no
  }
  std::string What() const { return value ? "bool true" : "bool false"; }
};

template <typename N>
struct NumberEvent {
  N value;
  template <typename T>
  bool Takes() const {
    if constexpr (FromInt32<T>) {
      if constexpr (std::is_signed_v<N>) {
        return value >= std::numeric_limits<int32_t>::min() &&
               value <= std::numeric_limits<int32_t>::max();
      } else {
        return value <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
      }
    } else {
      return false;
    }
  }
  template <typename T>
  Status Store(T* out) const {
    if constexpr (FromInt32<T>) return ScalarRules<T>::FromInt32(static_cast<int32_t>(value), out);
    return Status::OK();  // not reached: Takes() said no
  }
  std::string What() const { return fmt::format("number {}", value); }
};

// A fraction or an exponent (60.0, 6e1) never makes an integer; binary values have
// no place in our records either.
struct RefusedEvent {
  std::string what;
  template <typename T>
  bool Takes() const {
    return false;
  }
  template <typename T>
  Status Store(T*) const {
    return Status::OK();
  }
  std::string What() const { return what; }
};

struct StringEvent {
  std::string* text;
  template <typename T>
  bool Takes() const {
    return FromString<T>;
  }
  template <typename T>
  Status Store(T* out) const {
    if constexpr (FromString<T>) return ScalarRules<T>::FromString(std::move(*text), out);
    return Status::OK();  // not reached: Takes() said no
  }
  std::string What() const { return "string"; }
};

// Receives the parser's events and fills a record of type Root. The first error of a
// value is kept and later values are ignored, but parsing runs to the end so that a
// syntactically bad body reports its syntax error, whatever came before it.
template <WireRecord Root>
class Decoder : public nlohmann::json_sax<Json> {
 public:
  explicit Decoder(Root* root) : root_(root) {
    // Frames are opened only for containers of the layouts, which nest a few levels.
    frames_.reserve(8);
  }

  bool null() override { return OnScalar(NullEvent{}); }
  bool boolean(bool value) override { return OnScalar(BoolEvent{value}); }
  bool number_integer(number_integer_t value) override {
    return OnScalar(NumberEvent<number_integer_t>{value});
  }
  bool number_unsigned(number_unsigned_t value) override {
    return OnScalar(NumberEvent<number_unsigned_t>{value});
  }
  bool number_float(number_float_t, const string_t& literal) override {
    if (Ignoring()) return true;
    return OnScalar(RefusedEvent{"number " + literal});
  }
  bool string(string_t& value) override { return OnScalar(StringEvent{&value}); }
  bool binary(binary_t&) override {
    if (Ignoring()) return true;
    return OnScalar(RefusedEvent{"binary"});
  }

  bool start_object(std::size_t) override { return OnContainer<ObjectStart>(); }
  bool start_array(std::size_t) override { return OnContainer<ArrayStart>(); }

  bool key(string_t& name) override {
    if (Ignoring()) return true;
    std::visit(
        [&](auto& frame) {
          using F = std::remove_cvref_t<decltype(frame)>;
          if constexpr (std::is_same_v<F, MapFrame>) {
            frame.key = std::move(name);
          } else if constexpr (requires { frame.pending; }) {
            frame.pending = MatchMember<std::remove_pointer_t<decltype(frame.record)>>(name);
          }
        },
        frames_.back());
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

  // Calls `fn` with the slot that the next value fills.
  template <typename Fn>
  bool WithSlot(Fn&& fn) {
    if (frames_.empty()) return fn(RootSlot<Root>{root_});
    // `fn` may open a frame; nothing here touches `frame` after it ran.
    return std::visit(
        [&](auto& frame) {
          using F = std::remove_cvref_t<decltype(frame)>;
          if constexpr (std::is_same_v<F, MapFrame>) {
            return fn(EntrySlot{frame.map, &frame.key, frame.place});
          } else if constexpr (requires { frame.list; }) {
            using E = typename std::remove_pointer_t<decltype(frame.list)>::value_type;
            return fn(ElementSlot<E>{frame.list, frame.place});
          } else {
            using R = std::remove_pointer_t<decltype(frame.record)>;
            if (frame.pending < 0) return fn(SkipSlot{});
            R* record = frame.record;
            return WithMember<R>(frame.pending, [&](const auto& m) {
              using V = typename std::remove_cvref_t<decltype(m)>::ValueType;
              return fn(MemberSlot<V>{&m.Of(*record), Place{Layout<R>::kName, m.name},
                                      m.presence == Presence::kExtension});
            });
          }
        },
        frames_.back());
  }

  template <typename Start>
  bool OnContainer() {
    if (!Enter()) return false;
    if (Ignoring()) return SkipNested();
    return WithSlot([&](auto slot) {
      using S = decltype(slot);
      if constexpr (std::is_same_v<S, SkipSlot>) {
        skip_depth_ = 1;
        return true;
      } else {
        using V = typename SlotValue<S>::Type;
        if constexpr (Start::template kOpens<V>) {
          V* value = Target(slot);
          if (value == nullptr) return false;
          frames_.push_back(Start::Open(value, Base(slot)));
          return true;
        } else {
          return Refuse(slot, Start::kWhat);
        }
      }
    });
  }

  template <typename Event>
  bool OnScalar(const Event& event) {
    if (Ignoring()) return true;
    return WithSlot([&](auto slot) {
      using S = decltype(slot);
      if constexpr (std::is_same_v<S, SkipSlot>) {
        return true;
      } else {
        using V = typename SlotValue<S>::Type;
        if (!event.template Takes<V>()) return Refuse(slot, event.What());
        if constexpr (kIsRoot<S>) {
          root_null_ = true;  // the only scalar a record takes
          return true;
        } else {
          V* value = Target(slot);
          if (value == nullptr) return false;
          Status s = event.template Store<V>(value);
          if (!s.ok()) return Refuse(slot, std::move(s));
          return true;
        }
      }
    });
  }

  // The value a slot fills: a member or the root as it is, a fresh list element, a
  // fresh parameter (a key named again takes the later value). nullptr when the
  // document holds too many of them; parsing then stops.
  template <typename V>
  V* Target(RootSlot<V> slot) {
    return slot.value;
  }
  template <typename V>
  V* Target(MemberSlot<V> slot) {
    return slot.value;
  }
  template <typename E>
  E* Target(ElementSlot<E> slot) {
    if constexpr (WireRecord<E>) {
      if (++checks_ > kMaxChecks) {
        syntax_error_ = fmt::format("json: more than {} checks in one document", kMaxChecks);
        return nullptr;
      }
    } else if (!CountElement()) {
      return nullptr;
    }
    // Only the newest element is referenced, and the next one is added after its
    // frame is closed, so growing the vector cannot leave a frame dangling.
    return &slot.list->emplace_back();
  }
  std::string* Target(EntrySlot slot) {
    if (!CountElement()) return nullptr;
    return &slot.map->insert_or_assign(std::move(*slot.key), std::string()).first->second;
  }

  bool CountElement() {
    if (++elements_ <= kMaxElements) return true;
    syntax_error_ = fmt::format("json: more than {} list elements and parameters in one document",
                                kMaxElements);
    return false;
  }

  // The frame fields of a container opened for `slot`.
  template <typename S>
  FrameBase Base(const S& slot) const {
    FrameBase base;
    if constexpr (!kIsRoot<S>) base.place = slot.place;
    if constexpr (requires { slot.extension; }) base.extension = slot.extension;
    base.depth = depth_;
    return base;
  }

  // A value that its slot does not take.
  template <typename S>
  bool Refuse(const S& slot, std::string_view what) {
    if (Soften(slot)) return true;
    using V = typename SlotValue<S>::Type;
    if constexpr (kIsRoot<S>) {
      return Fail(Status::Error(
          fmt::format("json: cannot unmarshal {} into value of type {}", what, Layout<V>::kName)));
    } else {
      return Fail(
          Status::Error(fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", what,
                                    slot.place.record, slot.place.member, TypeName<V>())));
    }
  }
  // A value that its slot takes but that does not parse (a UUID, a time).
  template <typename S>
  bool Refuse(const S& slot, Status error) {
    if (Soften(slot)) return true;
    return Fail(std::move(error));
  }

  bool Fail(Status error) {
    failed_ = true;
    error_ = std::move(error);
    return true;  // go on, so that a later syntax error still wins
  }

  // Inside an extension member a refused value sets the whole member back to its
  // default and skips the rest of it; true when that happened.
  template <typename S>
  bool Soften(const S& slot) {
    if constexpr (requires { slot.extension; }) {
      if (slot.extension) {
        *slot.value = {};
        // A container that was just opened for the value is skipped as a whole.
        if (depth_ > OpenDepth()) skip_depth_ = 1;
        return true;
      }
    }
    for (size_t k = frames_.size(); k-- > 0;) {
      const bool reset = std::visit(
          [&](auto& frame) {
            if (!frame.extension) return false;
            if constexpr (requires { frame.record; }) *frame.record = {};
            if constexpr (requires { frame.list; }) frame.list->clear();
            if constexpr (requires { frame.map; }) frame.map->clear();
            // Every container from the member's own to the current one is skipped.
            skip_depth_ = depth_ - frame.depth + 1;
            return true;
          },
          frames_[k]);
      if (reset) {
        frames_.erase(frames_.begin() + static_cast<std::ptrdiff_t>(k), frames_.end());
        return true;
      }
    }
    return false;
  }

  // The nesting level of the innermost open frame (0 at the top).
  int OpenDepth() const {
    if (frames_.empty()) return 0;
    return std::visit([](const auto& frame) { return frame.depth; }, frames_.back());
  }

  Root* const root_;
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

template <WireRecord R>
Status Decode(std::string_view body, R* out) {
  R fresh;
  Decoder<R> decoder(&fresh);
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

template <WireRecord R>
Status Encode(const R& record, std::string* out) {
  std::string text;
  text.reserve(256);
  Status error;
  if (!EncodeValue(record, &text, &error)) return error;
  *out = std::move(text);
  return Status::OK();
}

}  // namespace

Status EncodeJson(const CheckResult& result, std::string* out) { return Encode(result, out); }
Status EncodeJson(const AgentConfig& config, std::string* out) { return Encode(config, out); }
Status EncodeJson(const Check& check, std::string* out) { return Encode(check, out); }

Status DecodeJson(std::string_view body, AgentConfig* out) { return Decode(body, out); }
Status DecodeJson(std::string_view body, CheckResult* out) { return Decode(body, out); }
Status DecodeJson(std::string_view body, Check* out) { return Decode(body, out); }

}  // namespace taviro::model
