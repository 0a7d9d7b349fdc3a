// Immutable UTF-16 text, the host's String.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/block_cache.hpp"
#include "vesk/object.hpp"

namespace vesk {

class object_value_string final : public object_value {
 public:
  VESK_CACHED_ALLOCATION(object_value_string)
  explicit object_value_string(std::u16string text) noexcept : text_(std::move(text)) {}
  ObjectType type() const noexcept override { return ObjectType::String; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Code unit by code unit, against other strings only.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override { return text_; }
  const std::u16string& text() const noexcept { return text_; }

 private:
  std::u16string text_;
};

class String : public Any {
 public:
  String();  // the empty text
  String(std::u16string text);          // NOLINT(google-explicit-constructor)
  String(std::u16string_view text);     // NOLINT(google-explicit-constructor)
  String(const char16_t* text);         // NOLINT(google-explicit-constructor)
  // Invalid UTF-8 sequences become U+FFFD.
  static String fromUTF8(std::string_view utf8);
  static std::optional<String> cast(const Any& value);
  static Class_Generic getClass();

  const std::u16string& str() const noexcept;
  std::u16string_view view() const noexcept { return str(); }
  // Unpaired surrogates become U+FFFD.
  std::string toUTF8() const;
  std::size_t length() const noexcept { return str().size(); }
  bool isEmpty() const noexcept { return str().empty(); }

  bool startsWith(std::u16string_view prefix) const noexcept;
  bool endsWith(std::u16string_view suffix) const noexcept;
  bool contains(std::u16string_view part) const noexcept;
  // Position of the first occurrence at or after from, or npos.
  std::size_t indexOf(std::u16string_view part, std::size_t from = 0) const noexcept;
  std::size_t lastIndexOf(std::u16string_view part) const noexcept;
  String replace(std::u16string_view from, std::u16string_view to) const;
  std::vector<String> split(std::u16string_view separator) const;
  // count = npos: to the end. Out-of-range positions are clamped.
  String sliced(std::size_t position, std::size_t count = std::u16string::npos) const;
  // Without leading and trailing white space.
  String trimmed() const;

  // Fills the "{}" placeholders in order with the display text of each
  // argument; placeholders without an argument stay as they are.
  template <class... Args>
  String arg(const Args&... args) const {
    return arg_list({Any(args)...});
  }
  String arg_list(const std::vector<Any>& args) const;

  friend bool operator==(const String& a, const String& b) noexcept { return a.str() == b.str(); }
  friend bool operator==(const String& a, std::u16string_view b) noexcept { return a.str() == b; }
  // Exact matches for literals and std::u16string, which would otherwise
  // convert equally well to String and to std::u16string_view.
  friend bool operator==(const String& a, const char16_t* b) noexcept {
    return b ? a.str() == std::u16string_view(b) : a.isEmpty();
  }
  friend bool operator==(const String& a, const std::u16string& b) noexcept { return a.str() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    return a.str() <=> b.str();
  }

 private:
  explicit String(const object_value_string* value) noexcept : Any(value) {}
};

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// Appends text pieces; toString() makes the String once at the end.
class string_builder {
 public:
  string_builder& append(const String& text) {
    buffer_ += text.str();
    return *this;
  }
  string_builder& append(std::u16string_view text) {
    buffer_ += text;
    return *this;
  }
  string_builder& append(const char16_t* text) {
    buffer_ += text;
    return *this;
  }
  string_builder& append(char16_t c) {
    buffer_ += c;
    return *this;
  }
  string_builder& append_utf8(std::string_view text) {
    buffer_ += utf8_to_utf16(text);
    return *this;
  }
  string_builder& operator<<(const String& text) { return append(text); }
  string_builder& operator<<(std::u16string_view text) { return append(text); }
  std::size_t length() const noexcept { return buffer_.size(); }
  String toString() const { return String(buffer_); }

 private:
  std::u16string buffer_;
};

}  // namespace vesk

template <>
struct std::hash<vesk::String> {
  std::size_t operator()(const vesk::String& s) const noexcept {
    return std::hash<std::u16string_view>{}(s.view());
  }
};
