// Interned member names. Two identifiers of one kind are equal exactly when
// they name the same text, and compare by pointer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vesk {

class String;

namespace detail {
struct ident_data;
// Returns the one record for this text, making it on first request.
const ident_data* intern(std::string_view utf8);
// Skips the first character and any further leading '$' ("$$defaults" ->
// "defaults", "$_pyobj" -> "_pyobj").
std::string_view strip_ident_prefix(std::string_view declared) noexcept;
}  // namespace detail

class ident_base {
 public:
  String name() const;
  std::string_view utf8() const noexcept;
  std::size_t hash() const noexcept { return std::hash<const void*>{}(data_); }
  const detail::ident_data* data() const noexcept { return data_; }
  bool starts_with_underscore() const noexcept { return !utf8().empty() && utf8().front() == '_'; }

 protected:
  ident_base() = default;
  explicit ident_base(const detail::ident_data* data) noexcept : data_(data) {}
  const detail::ident_data* data_ = nullptr;
};

// Each kind: constructed from its declared form ("$name", "$$name", "$_name")
// with the prefix stripped, or from a run-time text with literal().
#define VESK_DECLARE_IDENT(kind)                                                     \
  class kind : public ident_base { /* NOLINT(bugprone-macro-parentheses) */          \
   public:                                                                           \
    kind() = default;                                                                \
    explicit kind(const char* declared)                                              \
        : ident_base(detail::intern(detail::strip_ident_prefix(declared))) {}        \
    static kind literal(std::string_view utf8) { return kind(detail::intern(utf8)); } \
    static kind literal(const String& name);                                         \
    static kind from_interned(const detail::ident_data* data) noexcept { return kind(data); } \
    friend bool operator==(const kind& a, const kind& b) noexcept {                  \
      return a.data_ == b.data_;                                                     \
    }                                                                                \
                                                                                     \
   private:                                                                          \
    explicit kind(const detail::ident_data* data) noexcept : ident_base(data) {}     \
  };

VESK_DECLARE_IDENT(method_ident_untyped)
VESK_DECLARE_IDENT(property_ident_untyped)
VESK_DECLARE_IDENT(field_ident_untyped)
#undef VESK_DECLARE_IDENT

inline method_ident_untyped create_literal_method_identifier(std::string_view name) {
  return method_ident_untyped::literal(name);
}
inline property_ident_untyped create_literal_property_identifier(std::string_view name) {
  return property_ident_untyped::literal(name);
}

struct ident_hash {
  std::size_t operator()(const ident_base& ident) const noexcept { return ident.hash(); }
};

}  // namespace vesk
