#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>

namespace taviro::model {

// A set of texts. Not safe for concurrent writes.
class StringSet {
 public:
  template <typename... Texts>
  void Add(const Texts&... texts) {
    (items_.emplace(texts), ...);
  }
  bool Contains(const std::string& text) const { return items_.count(text) != 0; }
  void Remove(const std::string& text) { items_.erase(text); }
  size_t size() const { return items_.size(); }

 private:
  std::unordered_set<std::string> items_;
};

}  // namespace taviro::model
