// Immutable UTF-16 text, the host's String.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/object.hpp"

namespace vesk {

namespace detail {
template <class T>
class immortal;
}  // namespace detail

// The text lives in the same allocation, right after the object: one
// allocation per string, sized when it is made.
class object_value_string final : public object_value {
 public:
  // A fresh string of `length` code units (count 0), its text still to be
  // written through units() before anyone else sees it.
  static object_value_string* create(std::size_t length);
  // Only create() makes strings: their size is not sizeof.
  static void* operator new(std::size_t) = delete;
  // Giving the memory back needs the length, so this runs the destructor
  // itself.
  static void operator delete(object_value_string* string, std::destroying_delete_t) noexcept;

  ObjectType type() const noexcept override { return ObjectType::String; }
  Class_Generic raw_class() const override;
  std::uint64_t hash_value() const noexcept override;
  bool equals(const object_value& other) const noexcept override;
  bool is_immutable() const noexcept override { return true; }
  // Code unit by code unit, against other strings only.
  std::partial_ordering compare_value(const object_value& other) const noexcept override;
  std::optional<std::u16string> display_text() const override { return std::u16string(text()); }
  std::u16string_view text() const noexcept { return {units(), length_}; }
  // The storage of the text, right after the object; written only between
  // create() and the first share.
  char16_t* units() noexcept { return reinterpret_cast<char16_t*>(this + 1); }
  const char16_t* units() const noexcept { return reinterpret_cast<const char16_t*>(this + 1); }

 private:
  friend class detail::immortal<object_value_string>;
  explicit object_value_string(std::size_t length) noexcept : length_(length) {}

  std::size_t length_;
};

class String : public Any {
 public:
  String();  // the empty text
  String(const std::u16string& text);   // NOLINT(google-explicit-constructor)
  String(std::u16string_view text);     // NOLINT(google-explicit-constructor)
  String(const char16_t* text);         // NOLINT(google-explicit-constructor)
  // Invalid UTF-8 sequences become U+FFFD.
  static String fromUTF8(std::string_view utf8);
  // A text of `length` code units that write(std::span<char16_t>) fills in
  // place, every unit of it.
  template <class Write>
  static String filled(std::size_t length, Write&& write) {
    if (length == 0) return String();
    object_value_string* string = object_value_string::create(length);
    Any value(fresh, string);
    std::forward<Write>(write)(std::span<char16_t>(string->units(), length));
    return String(std::move(value), 0);
  }
  static std::optional<String> cast(const Any& value);
  static Class_Generic getClass();

  // A copy of the text; view() reads it in place.
  std::u16string str() const { return std::u16string(view()); }
  std::u16string_view view() const noexcept {
    // A moved-from handle reads as the empty text.
    const auto* string = static_cast<const object_value_string*>(get());
    return string ? string->text() : std::u16string_view();
  }
  // Unpaired surrogates become U+FFFD.
  std::string toUTF8() const;
  std::size_t length() const noexcept { return view().size(); }
  bool isEmpty() const noexcept { return view().empty(); }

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

  friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const String& a, std::u16string_view b) noexcept { return a.view() == b; }
  // Exact matches for literals and std::u16string, which would otherwise
  // convert equally well to String and to std::u16string_view.
  friend bool operator==(const String& a, const char16_t* b) noexcept {
    return b ? a.view() == std::u16string_view(b) : a.isEmpty();
  }
  friend bool operator==(const String& a, const std::u16string& b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  explicit String(Any value, int) noexcept : Any(std::move(value)) {}
};

std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// Appends text pieces; toString() makes the String once at the end.
class string_builder {
 public:
  string_builder& append(const String& text) {
    buffer_ += text.view();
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
