// Identifiers for lookups by names that may be made up at run time: such a
// name is interned (kept for the process's life) only once something is
// defined under it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "vesk/identifiers.hpp"

namespace vesk {

namespace detail {
// The record of this text when it has been interned, else null; interns
// nothing.
const ident_data* find_interned(std::string_view utf8);
// True for the record of an unlisted_ident: caches keyed by record must not
// keep it, since its address is reused once it is gone.
bool is_unlisted(const ident_data* data) noexcept;
// How many texts are interned.
std::size_t interned_count();
}  // namespace detail

// A record for a text that is not interned, for lookups only: identifiers
// made from it equal no interned identifier, so no table finds them, while
// members answered by name (__property__, __method__) see the text. Never
// store it in a table: it must outlive every identifier made from it.
class unlisted_ident {
 public:
  unlisted_ident() noexcept;
  explicit unlisted_ident(std::string_view utf8);
  ~unlisted_ident();
  unlisted_ident(unlisted_ident&&) noexcept;
  unlisted_ident& operator=(unlisted_ident&&) noexcept;
  unlisted_ident(const unlisted_ident&) = delete;
  unlisted_ident& operator=(const unlisted_ident&) = delete;

  const detail::ident_data* data() const noexcept { return data_.get(); }

 private:
  std::unique_ptr<detail::ident_data> data_;
};

}  // namespace vesk
