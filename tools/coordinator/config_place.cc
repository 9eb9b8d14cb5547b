/*
 * Turns a configuration error message into a line and column in the file's text. A Scanner walks
 * the JSON into a Node tree that keeps only each value's byte offset, plus each member name's
 * decoded text and offset. LocateConfigFault follows the message's leading path down that tree.
 * Member names follow dots and indices sit in brackets. PlaceOf then turns the offset where the
 * walk stopped into a TextPlace by counting newlines. WithConfigPlace puts that place in front of
 * the message, unless the message already holds " at line ".
 */
#include "tools/coordinator/config_place.h"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace taviro::coordinator_server {
namespace {

// The JSON text as a tree of byte offsets: just enough to find where a value or a
// member's name starts. Texts are kept only for member names.
struct Node {
  struct Member;
  // Byte offset of the value's first character, taken after any leading blanks.
  size_t offset = 0;
  bool is_object = false;
  bool is_array = false;
  std::vector<Member> members;  // objects
  std::vector<Node> items;      // arrays
};
struct Node::Member {
  std::string key;
  // Offset of the name's opening quote, so a place at the name points at that quote.
  size_t key_offset = 0;
  Node value;
};

// A strict-enough reader: the text has already been accepted by the JSON parser, so this
// only has to walk it; on anything unexpected it gives up rather than guess.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Succeeds only when one value fills the whole text, blanks aside; after a false return the tree
  // may be partly filled.
  bool Document(Node* out) {
    if (!Value(out, 0)) return false;
    SkipBlanks();
    return at_ == text_.size();
  }

 private:
  // Bounds the recursion in Value, so very deep nesting makes the walk fail instead of growing the
  // stack.
  static constexpr int kMaxDepth = 512;

  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  // Skips blanks first; on a mismatch at_ stays just past those blanks.
  bool Take(char c) {
    SkipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Encodes a code point as one to four UTF-8 bytes, so decoded keys can be compared byte for byte
  // with path text; e.g. 0xE9 takes the two-byte branch and gives 0xC3 0xA9.
  static void AppendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      *out += static_cast<char>(code);
    } else if (code < 0x800) {
      *out += static_cast<char>(0xC0 | (code >> 6));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      *out += static_cast<char>(0xE0 | (code >> 12));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (code >> 18));
      *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  // Reads exactly four hex digits and advances past them; fails if fewer than four bytes remain or
  // any byte is not hex, e.g. "00e9" gives 0xE9.
  bool Hex4(uint32_t* out) {
    if (at_ + 4 > text_.size()) return false;
    uint32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return false;
      code = code * 16 + static_cast<uint32_t>(digit);
    }
    *out = code;
    return true;
  }
  // REQUIRES: text_[at_] is the opening quote.
  bool String(std::string* out) {
    // Skips the opening quote; on success at_ ends just past the closing quote, and false means
    // the text ended first.
    ++at_;
    while (at_ < text_.size()) {
      char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      char e = text_[at_++];
      switch (e) {
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF && at_ + 1 < text_.size() && text_[at_] == '\\' &&
              text_[at_ + 1] == 'u') {
            at_ += 2;
            uint32_t low = 0;
            if (!Hex4(&low)) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          *out += e;  // '"', '\\', '/'
      }
    }
    return false;
  }
  // Objects and arrays recurse with depth + 1, strings are decoded and dropped, and anything else
  // is read as a bare token.
  bool Value(Node* node, int depth) {
    if (depth > kMaxDepth) return false;
    SkipBlanks();
    if (at_ >= text_.size()) return false;
    node->offset = at_;
    char c = text_[at_];
    if (c == '{') {
      node->is_object = true;
      ++at_;
      // An empty object ends here with no members.
      if (Take('}')) return true;
      do {
        SkipBlanks();
        if (at_ >= text_.size() || text_[at_] != '"') return false;
        Node::Member member;
        // Taken before String moves at_, so it is the offset of the name's quote.
        member.key_offset = at_;
        if (!String(&member.key) || !Take(':') || !Value(&member.value, depth + 1)) return false;
        node->members.push_back(std::move(member));
      } while (Take(','));
      return Take('}');
    }
    if (c == '[') {
      node->is_array = true;
      ++at_;
      if (Take(']')) return true;
      do {
        // The item is added first and filled in place, so its offset comes from the recursive
        // call.
        node->items.emplace_back();
        if (!Value(&node->items.back(), depth + 1)) return false;
      } while (Take(','));
      return Take(']');
    }
    if (c == '"') {
      std::string ignored;
      return String(&ignored);
    }
    // A number, true, false or null: runs to the next delimiter.
    while (at_ < text_.size() &&
           std::string_view(",]} \t\r\n").find(text_[at_]) == std::string_view::npos) {
      ++at_;
    }
    // A bare token needs at least one byte; a comma straight after a colon gives an empty run and
    // fails.
    return at_ > node->offset;
  }

  std::string_view text_;
  size_t at_ = 0;
};

TextPlace PlaceOf(std::string_view text, size_t offset) {
  TextPlace place;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++place.line;
      place.column = 1;
    } else {
      ++place.column;
    }
  }
  return place;
}

// A dot or bracket starts the next step and a colon ends the path; the end of the string does not
// count as a boundary.
bool EndsPathStep(std::string_view rest, size_t at) {
  return at < rest.size() && (rest[at] == '.' || rest[at] == '[' || rest[at] == ':');
}

}  // namespace

std::optional<TextPlace> LocateConfigFault(std::string_view text, std::string_view message) {
  Node root;
  // A text the Scanner cannot walk gets no place.
  if (!Scanner(text).Document(&root)) return std::nullopt;

  // The path is written "file" (the top object) or "refresh", "file.coordinators[1]",
  // "checks[2].parameters.port" and so on, ended by ": ".
  std::string dotted;
  std::string_view rest = message;
  const Node* node = &root;
  bool moved = false;
  // A leading "file" step stands for the root and counts as a move, so "file: ..." is placed at
  // the top object.
  if (rest.substr(0, 4) == "file" && EndsPathStep(rest, 4)) {
    rest.remove_prefix(4);
    moved = true;
  } else {
    // Any other message gets a dot in front, so its first name is matched like later ones:
    // "refresh: ..." becomes ".refresh: ...".
    dotted = "." + std::string(message);
    rest = dotted;
  }
  // Each pass takes one step down; the walk stops at the colon, at the end, or at the first step
  // the tree lacks, leaving node at the deepest value reached.
  while (!rest.empty() && rest[0] != ':') {
    const Node* next = nullptr;
    if (rest[0] == '[' && node->is_array) {
      size_t close = rest.find(']');
      size_t index = 0;
      bool digits = close != std::string_view::npos && close > 1;
      for (size_t i = 1; digits && i < close; ++i) {
        // An index that grows past the item count stops counting, so a long digit run cannot
        // overflow; e.g. "[12]" over 3 items reaches 12 and then fails the range test.
        if (rest[i] < '0' || rest[i] > '9' || index > node->items.size()) digits = false;
        if (digits) index = index * 10 + static_cast<size_t>(rest[i] - '0');
      }
      if (!digits || index >= node->items.size()) break;
      next = &node->items[index];
      rest.remove_prefix(close + 1);
    } else if (rest[0] == '.' && node->is_object) {
      // The longest member name that the path continues with: names may hold dots.
      const Node::Member* best = nullptr;
      for (const Node::Member& member : node->members) {
        std::string_view key = member.key;
        // The path must continue with the name and a step boundary must follow it; the longest
        // match wins, so with members "a" and "a.b" the path ".a.b.c" takes "a.b".
        if (rest.substr(1, key.size()) == key && EndsPathStep(rest, key.size() + 1) &&
            (best == nullptr || key.size() >= best->key.size())) {
          best = &member;
        }
      }
      if (best == nullptr) break;
      next = &best->value;
      rest.remove_prefix(best->key.size() + 1);
    } else {
      break;
    }
    node = next;
    moved = true;
  }
  // When no step was taken, the message names nothing in the text; "the file must hold one JSON
  // object" is an example.
  if (!moved) return std::nullopt;

  // An unknown member is best shown at its name.
  constexpr std::string_view kUnknown = ": unknown member \"";
  // Applies only when the walk ended exactly at this text; the name runs to the last quote, and a
  // name not found falls back to the object's offset.
  if (node->is_object && rest.substr(0, kUnknown.size()) == kUnknown) {
    std::string_view name = rest.substr(kUnknown.size());
    size_t quote = name.rfind('"');
    if (quote != std::string_view::npos) {
      name = name.substr(0, quote);
      for (const Node::Member& member : node->members) {
        if (member.key == name) return PlaceOf(text, member.key_offset);
      }
    }
  }
  return PlaceOf(text, node->offset);
}

std::string WithConfigPlace(std::string_view text, std::string_view message) {
  // A message that already holds " at line " is returned unchanged, with nothing added.
  if (message.find(" at line ") != std::string_view::npos) return std::string(message);
  std::optional<TextPlace> place = LocateConfigFault(text, message);
  if (!place) return std::string(message);
  return fmt::format("line {}, column {}: {}", place->line, place->column, message);
}

}  // namespace taviro::coordinator_server
