/*
 * Implements the immutable UTF-16 String value and the conversions between UTF-8 and UTF-16 that
 * it relies on. A string object is allocated with its code units after it, from per-thread block
 * caches chosen by size step; creation and the destroying delete derive the same size from the
 * stored length, so each block goes back to the cache it came from. Text operations read a view of
 * the units and return new Strings, or *this when the result would be identical.
 * populate_string_class describes the class for reflection, with each method lambda forwarding to
 * the C++ member of the same name.
 */
#include "vesk/string.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <utf8.h>

#include "vesk/block_cache.hpp"

// Above this layer (see host/README.md): the String class is described with the
// class builder, and arg() shows other values with display().
#include "vesk/builder.hpp"
#include "vesk/interfaces.hpp"
#include "vesk/reflection.hpp"
#include "vesk/values.hpp"

namespace vesk {
namespace {

// The default String shares this one zero-length object, built once on first use as a
// function-local static, so empty strings need no allocation.
const object_value_string* empty_string_object() {
  static const detail::immortal<object_value_string> empty(std::in_place, 0);
  return empty.get();
}

// Short strings, the bulk of those made and dropped, take their memory from
// per-thread caches, one for each size step; longer ones from the allocator.
constexpr std::size_t block_step = 32;

// Header plus two bytes per code unit; 10 units need sizeof(object_value_string) + 20 bytes.
std::size_t allocation_size(std::size_t length) noexcept {
  return sizeof(object_value_string) + length * sizeof(char16_t);
}

// Rounds up to whole 32-byte steps: 33 gives 2, 64 gives 2, 65 gives 3.
std::size_t steps(std::size_t size) noexcept { return (size + block_step - 1) / block_step; }

// Blocks of up to 64 bytes come from the 64-byte cache, 65 to 96 from the 96-byte one, 97 to 128
// from the 128-byte one, and larger ones from operator new. release_block must keep exactly the
// same mapping.
void* allocate_block(std::size_t size) {
  switch (steps(size)) {
    case 1:
    case 2: return detail::block_cache<2 * block_step>::allocate();
    case 3: return detail::block_cache<3 * block_step>::allocate();
    case 4: return detail::block_cache<4 * block_step>::allocate();
    default: return ::operator new(size);
  }
}

// Mirrors allocate_block, so a block returns to the cache or allocator it came from.
void release_block(void* block, std::size_t size) noexcept {
  switch (steps(size)) {
    case 1:
    case 2: detail::block_cache<2 * block_step>::release(block); break;
    case 3: detail::block_cache<3 * block_step>::release(block); break;
    case 4: detail::block_cache<4 * block_step>::release(block); break;
    default: ::operator delete(block);
  }
}

// Unicode White_Space within the BMP.
bool is_white_space(char16_t c) noexcept {
  // Quick exits: at or below 0x20, only 0x09 to 0x0d and 0x20 qualify; 0x21 to 0x84 never do.
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xa0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

// Pure ASCII maps byte for byte onto code units, which lets the callers skip decoding.
bool is_ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Encodes one code point as one to four UTF-8 bytes chosen by range; U+00E9, for example, becomes
// 0xC3 0xA9. It does not check for surrogates, but utf16_to_utf8 only ever passes it BMP
// non-surrogates, combined pairs or U+FFFD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// Describes String: its module, trait flag, I_Immutable base, the length property and the text
// methods. An Error from apply is only printed to stderr; unlike define_builtin in interfaces.cpp,
// it does not abort.
void populate_string_class(object_value_class& cls) {
  const Any result =
      class_builder_base()
          .add_entry(entry_module, "vesk")
          .add_entry(entry_flag, Integer(static_cast<std::int64_t>(trait_value)))
          .add_entry(entry_bases, I_Immutable::getClass())
          .add_entry(entry_doc, "Immutable text of UTF-16 code units.")
          .add_entry(entry_properties,
                     property_builder("length")
                         .assign_getter([](const String& self) { return static_cast<std::int64_t>(self.length()); })
                         .assign_doc("The number of UTF-16 code units."))
          .add_entry(entry_methods,
                     method_builder_base("startsWith")
                         .assign_func([](const String& self, const String& part) { return self.startsWith(part.view()); })
                         .signature("part")
                         .assign_doc("Whether the text begins with part."),
                     method_builder_base("endsWith")
                         .assign_func([](const String& self, const String& part) { return self.endsWith(part.view()); })
                         .signature("part")
                         .assign_doc("Whether the text ends with part."),
                     method_builder_base("contains")
                         .assign_func([](const String& self, const String& part) { return self.contains(part.view()); })
                         .signature("part")
                         .assign_doc("Whether part occurs in the text."),
                     method_builder_base("replace")
                         .assign_func([](const String& self, const String& from, const String& to) {
                           return self.replace(from.view(), to.view());
                         })
                         .signature("from, to")
                         .assign_doc("The text with every occurrence of from replaced by to."),
                     method_builder_base("trimmed")
                         .assign_func([](const String& self) { return self.trimmed(); })
                         .assign_doc("The text without leading and trailing white space."),
                     method_builder_base("sliced")
                         .assign_func([](const String& self, std::int64_t position, std::int64_t count) {
                           // Negative positions start at the beginning; a negative count runs to the end.
                           const auto start = static_cast<std::size_t>(std::max<std::int64_t>(position, 0));
                           // A negative count becomes npos, which sliced clamps to the rest of the
                           // text. position -3 with count -1 therefore becomes sliced(0, npos),
                           // the whole string.
                           const std::size_t length =
                               count < 0 ? std::u16string::npos : static_cast<std::size_t>(count);
                           return self.sliced(start, length);
                         })
                         .signature("position, count")
                         .assign_doc("Up to count code units from position; a negative count runs to the end."))
          .apply(cls);
  if (auto error = Error::cast(result)) {
    fmt::print(stderr, "vesk: class String is incomplete: {}\n", error->message().toUTF8());
  }
}

}  // namespace

// Takes one of three paths: ASCII is widened byte by byte; valid UTF-8 is converted directly;
// invalid UTF-8 first has its bad sequences replaced by utfcpp (U+FFFD by default) and is then
// converted. The reserve uses the byte count, because valid UTF-8 never needs more code units than
// bytes.
std::u16string utf8_to_utf16(std::string_view utf8) {
  if (is_ascii(utf8)) return {utf8.begin(), utf8.end()};
  std::u16string out;
  out.reserve(utf8.size());
  if (utf8::is_valid(utf8.begin(), utf8.end())) {
    utf8::unchecked::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(out));
    return out;
  }
  std::string repaired;
  repaired.reserve(utf8.size() + 8);
  utf8::replace_invalid(utf8.begin(), utf8.end(), std::back_inserter(repaired));
  utf8::unchecked::utf8to16(repaired.begin(), repaired.end(), std::back_inserter(out));
  return out;
}

// Pairs a high surrogate with a following low one; any unpaired surrogate becomes U+FFFD. D83D
// DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t c = utf16[i];
    if (c < 0xd800 || c > 0xdfff) {
      append_utf8(out, c);
    } else if (c <= 0xdbff && i + 1 < utf16.size() && utf16[i + 1] >= 0xdc00 && utf16[i + 1] <= 0xdfff) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xd800) << 10) + (utf16[i + 1] - 0xdc00));
      // Skips the low surrogate that was just consumed.
      ++i;
    } else {
      append_utf8(out, 0xfffd);
    }
  }
  return out;
}

object_value_string* object_value_string::create(std::size_t length) {
  // The largest length whose allocation_size cannot overflow size_t; anything longer throws before
  // any memory is taken.
  constexpr std::size_t longest = (std::numeric_limits<std::size_t>::max() - sizeof(object_value_string)) / 2;
  if (length > longest) throw std::length_error("vesk::String: text too long");
  // Constructs the object in place, in a block sized for the header and length code units.
  return ::new (allocate_block(allocation_size(length))) object_value_string(length);
}

// Reads length_ before the destructor runs, because the member may not be read afterwards, then
// releases the block through the same size step that allocate_block chose.
void object_value_string::operator delete(object_value_string* string, std::destroying_delete_t /*tag*/) noexcept {
  const std::size_t size = allocation_size(string->length_);
  string->~object_value_string();
  release_block(string, size);
}

Class_Generic object_value_string::raw_class() const { return String::getClass(); }

std::uint64_t object_value_string::hash_value() const noexcept {
  // Hashes the code units, so equal texts hash equally, as equals requires.
  return std::hash<std::u16string_view>{}(text());
}

// Only another string object can be equal; for any other kind dynamic_cast gives null and the
// result is false.
bool object_value_string::equals(const object_value& other) const noexcept {
  const auto* string = dynamic_cast<const object_value_string*>(&other);
  return string && string->text() == text();
}

// Non-strings are unordered. Strings compare lexicographically by UTF-16 unit, not by code point:
// U+1F600 starts with 0xD83D and so sorts before U+FF5E.
std::partial_ordering object_value_string::compare_value(const object_value& other) const noexcept {
  const auto* string = dynamic_cast<const object_value_string*>(&other);
  if (!string) return std::partial_ordering::unordered;
  return text() <=> string->text();
}

String::String() : Any(empty_string_object()) {}

String::String(const std::u16string& text) : String(std::u16string_view(text)) {}

// Allocates once through filled and copies the units straight into the new object.
String::String(std::u16string_view text)
    : String(filled(text.size(), [text](std::span<char16_t> out) {
        std::copy(text.begin(), text.end(), out.begin());
      })) {}

// A null pointer gives the empty string instead of reading through it.
String::String(const char16_t* text) : String(text ? std::u16string_view(text) : std::u16string_view()) {}

// ASCII input fills the object directly, with no intermediate u16string.
String String::fromUTF8(std::string_view utf8) {
  if (!is_ascii(utf8)) return String(utf8_to_utf16(utf8));
  return filled(utf8.size(), [utf8](std::span<char16_t> out) { std::copy(utf8.begin(), utf8.end(), out.begin()); });
}

std::optional<String> String::cast(const Any& value) {
  // The kind belongs to this one final class alone.
  if (value.type() != ObjectType::String) return std::nullopt;
  return String(value, 0);
}

Class_Generic String::getClass() {
  static const builtin_class cls(u"String", &populate_string_class);
  return cls.get();
}

// Unpaired surrogates come out as U+FFFD, so the round trip is lossy for them.
std::string String::toUTF8() const { return utf16_to_utf8(view()); }

bool String::startsWith(std::u16string_view prefix) const noexcept { return view().starts_with(prefix); }

bool String::endsWith(std::u16string_view suffix) const noexcept { return view().ends_with(suffix); }

bool String::contains(std::u16string_view part) const noexcept { return view().find(part) != std::u16string_view::npos; }

// Returns npos when part is absent or when from lies beyond the end.
std::size_t String::indexOf(std::u16string_view part, std::size_t from) const noexcept {
  return view().find(part, from);
}

std::size_t String::lastIndexOf(std::u16string_view part) const noexcept { return view().rfind(part); }

// An empty from returns the text unchanged; otherwise find would match at the same position
// forever. Matches are replaced left to right without overlap, so "aaa" with "aa" to "b" gives
// "ba". When there is no match at all, nothing is allocated.
String String::replace(std::u16string_view from, std::u16string_view to) const {
  const std::u16string_view text = view();
  if (from.empty()) return *this;
  std::size_t hit = text.find(from);
  if (hit == std::u16string_view::npos) return *this;
  std::u16string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (; hit != std::u16string_view::npos; hit = text.find(from, position)) {
    out.append(text.substr(position, hit - position)).append(to);
    position = hit + from.size();
  }
  out.append(text.substr(position));
  return String(out);
}

// An empty separator yields the whole string as the only part. Otherwise "a,,b" split on "," gives
// "a", "" and "b"; a trailing separator adds an empty last part, and an empty text gives one empty
// part.
std::vector<String> String::split(std::u16string_view separator) const {
  if (separator.empty()) return {*this};
  const std::u16string_view text = view();
  std::vector<String> parts;
  std::size_t position = 0;
  for (std::size_t hit = text.find(separator); hit != std::u16string_view::npos;
       hit = text.find(separator, position)) {
    parts.emplace_back(text.substr(position, hit - position));
    position = hit + separator.size();
  }
  parts.emplace_back(text.substr(position));
  return parts;
}

// Clamps both arguments: a position past the end gives an empty result, and a count past the end
// stops at the end. "hello" with (1, 100) takes count = min(100, 4) = 4, giving "ello". Only a
// request for the whole text returns *this.
String String::sliced(std::size_t position, std::size_t count) const {
  const std::u16string_view text = view();
  position = std::min(position, text.size());
  count = std::min(count, text.size() - position);
  if (count == text.size()) return *this;
  return String(text.substr(position, count));
}

// Text that is all white space runs begin up to end and so yields an empty string; when nothing is
// trimmed, *this is returned.
String String::trimmed() const {
  const std::u16string_view text = view();
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(text[begin])) ++begin;
  while (end > begin && is_white_space(text[end - 1])) --end;
  if (begin == 0 && end == text.size()) return *this;
  return String(text.substr(begin, end - begin));
}

// Fills each "{}" in turn with the next argument; extra arguments are ignored and placeholders
// without one stay "{}". "{} of {}" with the single string "a" gives "a of {}". After the loop,
// position is 0 only when no placeholder was found, since a hit at 0 moves it to 2; in that case
// *this is returned.
String String::arg_list(const std::vector<Any>& args) const {
  if (args.empty()) return *this;
  constexpr std::u16string_view placeholder = u"{}";
  const std::u16string_view text = view();
  std::u16string out;
  std::size_t position = 0;
  std::size_t next = 0;
  for (std::size_t hit = text.find(placeholder); hit != std::u16string_view::npos;
       hit = text.find(placeholder, position)) {
    out.append(text.substr(position, hit - position));
    if (next < args.size()) {
      const Any& value = args[next++];
      // String arguments are inserted as they are; only other values go through display().
      if (const auto* string = value.as<object_value_string>()) {
        out.append(string->text());
      } else {
        out.append(display(value).view());
      }
    } else {
      out.append(placeholder);
    }
    position = hit + placeholder.size();
  }
  if (position == 0) return *this;
  out.append(text.substr(position));
  return String(out);
}

}  // namespace vesk
