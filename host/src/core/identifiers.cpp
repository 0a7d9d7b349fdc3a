/*
 * Interns identifier names in one process-wide table, mapping each distinct UTF-8 spelling to a
 * single ident_data that is never freed. Lookups take a shared lock. A missing name is built
 * outside any lock and then inserted under the exclusive lock. unlisted_ident owns its own
 * ident_data, marked unlisted and kept out of the table.
 */
#include "vesk/identifiers.hpp"

#include "vesk/ident_lookup.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "vesk/string.hpp"

namespace vesk {
namespace detail {

struct ident_data {
  std::string utf8;
  String name;
  bool unlisted = false;
};

namespace {
struct text_hash {
  using is_transparent = void;
  // Transparent hashing, together with std::equal_to<>, lets find take a string_view without
  // building a std::string.
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct intern_table {
  std::shared_mutex lock;
  std::unordered_map<std::string, std::unique_ptr<ident_data>, text_hash, std::equal_to<>> entries;
};

// Interned names live as long as the process: identifiers are held in
// static objects of every library, destroyed in no known order.
intern_table& table() {
  static auto* instance = new intern_table;
  return *instance;
}
}  // namespace

const ident_data* intern(std::string_view utf8) {
  intern_table& t = table();
  {
    std::shared_lock read(t.lock);
    if (auto found = t.entries.find(utf8); found != t.entries.end()) return found->second.get();
  }
  // The String is converted before the write lock is taken. If another thread inserted the name
  // meanwhile, try_emplace keeps that entry and fresh is dropped, so every caller gets the same
  // pointer.
  auto fresh = std::make_unique<ident_data>(ident_data{std::string(utf8), String::fromUTF8(utf8), false});
  std::unique_lock write(t.lock);
  [[maybe_unused]] auto [position, inserted] = t.entries.try_emplace(std::string(utf8), std::move(fresh));
  return position->second.get();
}

const ident_data* find_interned(std::string_view utf8) {
  intern_table& t = table();
  std::shared_lock read(t.lock);
  auto found = t.entries.find(utf8);
  return found == t.entries.end() ? nullptr : found->second.get();
}

bool is_unlisted(const ident_data* data) noexcept { return data && data->unlisted; }

std::size_t interned_count() {
  intern_table& t = table();
  std::shared_lock read(t.lock);
  return t.entries.size();
}

// Drops the first character whatever it is, then any '$' after it: "$$length" gives "length" and
// "$append" gives "append".
std::string_view strip_ident_prefix(std::string_view declared) noexcept {
  if (declared.empty()) return declared;
  declared.remove_prefix(1);
  while (!declared.empty() && declared.front() == '$') declared.remove_prefix(1);
  return declared;
}

}  // namespace detail

unlisted_ident::unlisted_ident() noexcept = default;
// Never entered in the table, so find_interned does not see it, and is_unlisted answers true for
// it.
unlisted_ident::unlisted_ident(std::string_view utf8)
    : data_(std::make_unique<detail::ident_data>(detail::ident_data{std::string(utf8), String::fromUTF8(utf8), true})) {}
unlisted_ident::~unlisted_ident() = default;
unlisted_ident::unlisted_ident(unlisted_ident&&) noexcept = default;
unlisted_ident& unlisted_ident::operator=(unlisted_ident&&) noexcept = default;

// An identifier with no data answers an empty String, and utf8 answers an empty view.
String ident_base::name() const { return data_ ? data_->name : String(); }

std::string_view ident_base::utf8() const noexcept { return data_ ? std::string_view(data_->utf8) : std::string_view(); }

method_ident_untyped method_ident_untyped::literal(const String& name) { return literal(name.toUTF8()); }
property_ident_untyped property_ident_untyped::literal(const String& name) { return literal(name.toUTF8()); }
field_ident_untyped field_ident_untyped::literal(const String& name) { return literal(name.toUTF8()); }

}  // namespace vesk
