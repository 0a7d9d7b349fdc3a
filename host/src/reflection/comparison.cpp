#include "vesk/reflection.hpp"

#include <algorithm>
#include <cmath>

#include "vesk/comparison_failure.hpp"
#include "vesk/decimal.hpp"
#include "vesk/recursion.hpp"

// Above this layer (see host/README.md): lists compare item by item.
#include "vesk/list.hpp"

#include "reflection_support.hpp"

namespace vesk {

using namespace reflection_support;

// ---- identity, hashing, ordering --------------------------------------------------

std::int64_t object_id(const Any& value) {
  return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(value.get()));
}

namespace {

int sign_of(std::partial_ordering order) {
  if (order == std::partial_ordering::less) return -1;
  if (order == std::partial_ordering::greater) return 1;
  return 0;
}

std::int64_t identity_order(const Any& a, const Any& b) {
  const auto x = reinterpret_cast<std::uintptr_t>(a.get());
  const auto y = reinterpret_cast<std::uintptr_t>(b.get());
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::int64_t compare_items(const std::vector<Any>& a, const std::vector<Any>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (std::int64_t c = compare_objects(a[i], b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Comparisons (and hashes, which follow tuples) follow nested values on
// the native stack. Too deep a nesting (or values that hold themselves), or
// a value that fails to compare (fail_comparison), abandons the whole
// comparison: every comparison still open on the thread answers at once,
// and the outermost one throws. The inner ones cannot throw: value classes
// compare through noexcept members.
constexpr int k_max_comparison_depth = 10000;
constinit thread_local int t_comparison_depth = 0;
constinit thread_local bool t_comparison_abandoned = false;
// The first failure reported to the comparison under way; owned, and set
// only while it is abandoned.
constinit thread_local Any* t_comparison_failure = nullptr;

void drop_comparison_failure() noexcept {
  delete std::exchange(t_comparison_failure, nullptr);
}

class comparison_level {
 public:
  comparison_level() noexcept {
    if (t_comparison_depth >= k_max_comparison_depth || native_stack_exhausted()) t_comparison_abandoned = true;
    ++t_comparison_depth;
  }
  ~comparison_level() {
    // Also when the outermost comparison ends by another exception.
    if (--t_comparison_depth == 0 && t_comparison_abandoned) [[unlikely]] {
      t_comparison_abandoned = false;
      drop_comparison_failure();
    }
  }
  comparison_level(const comparison_level&) = delete;
  comparison_level& operator=(const comparison_level&) = delete;

  bool abandoned() const noexcept { return t_comparison_abandoned; }
  // Called with the result of an outermost comparison; throws when it was
  // abandoned.
  void settle() const {
    if (t_comparison_depth != 1 || !t_comparison_abandoned) return;
    t_comparison_abandoned = false;
    if (t_comparison_failure) {
      const Error failure = *Error::cast(*t_comparison_failure);
      drop_comparison_failure();
      throw comparison_error(failure);
    }
    throw recursion_error("maximum recursion depth exceeded in comparison");
  }
};

// The answer of a protocol member; an Error it gives fails the comparison.
Any protocol_answer(const I_Invokable_Generic& protocol, const Any& a, const Any& b) {
  Any answer;
  {
    const comparison_pause pause;
    answer = force(protocol.invokeWith({a, b}));
  }
  if (auto failure = Error::cast(answer)) fail_comparison(*failure);
  return answer;
}

std::int64_t compare_nested(const Any& a, const Any& b) {
  if (auto protocol = protocol_member(a, ids::compare_)) {
    if (auto result = Integer::cast(protocol_answer(*protocol, a, b))) return result->value();
    return identity_order(a, b);
  }
  if (auto order = a.get()->compare_value(*b.get()); order != std::partial_ordering::unordered) return sign_of(order);
  if (auto order = b.get()->compare_value(*a.get()); order != std::partial_ordering::unordered) return -sign_of(order);
  if (a.get()->equals(*b.get())) return 0;
  if (a.type() == ObjectType::List && b.type() == ObjectType::List) {
    return compare_items(a.as<object_value_list>()->copy_items(), b.as<object_value_list>()->copy_items());
  }
  if (a.type() != b.type()) return static_cast<int>(a.type()) < static_cast<int>(b.type()) ? -1 : 1;
  return identity_order(a, b);
}

bool equal_nested(const Any& a, const Any& b) {
  if (auto protocol = protocol_member(a, ids::is_same_)) {
    auto answer = Boolean::cast(protocol_answer(*protocol, a, b));
    return answer && answer->value();
  }
  if (a.get()->equals(*b.get())) return true;
  return a.get()->compare_value(*b.get()) == std::partial_ordering::equivalent;
}

}  // namespace

comparison_error::comparison_error(const Error& failure)
    : std::runtime_error(failure.message().toUTF8()), failure_(failure) {}

void fail_comparison(const Error& failure) noexcept {
  if (t_comparison_depth == 0) return;
  t_comparison_abandoned = true;
  if (t_comparison_failure) return;
  try {
    t_comparison_failure = new Any(failure);
  } catch (...) {
    // Without memory the comparison still ends, as too deep a one.
  }
}

comparison_pause::comparison_pause() noexcept
    : depth_(std::exchange(t_comparison_depth, 0)),
      abandoned_(std::exchange(t_comparison_abandoned, false)),
      failure_(std::exchange(t_comparison_failure, nullptr)) {}

comparison_pause::~comparison_pause() {
  drop_comparison_failure();
  t_comparison_depth = depth_;
  t_comparison_abandoned = abandoned_;
  t_comparison_failure = failure_;
}

std::uint64_t hash_of(const Any& value) {
  if (value.is_none()) return 0;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return 0;
  }
  const std::uint64_t hash = value.get()->hash_value();
  level.settle();
  return hash;
}

std::int64_t compare_objects(const Any& a, const Any& b) {
  if (a.same(b)) return 0;
  if (a.is_none()) return -1;
  if (b.is_none()) return 1;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return 0;
  }
  const std::int64_t order = compare_nested(a, b);
  level.settle();
  return order;
}

bool equal_objects(const Any& a, const Any& b) {
  if (a.same(b)) return true;
  if (a.is_none() || b.is_none()) return false;
  const comparison_level level;
  if (level.abandoned()) {
    level.settle();
    return false;
  }
  const bool equal = equal_nested(a, b);
  level.settle();
  return equal;
}

namespace {

// NaN of a kind that has one: a Float's, or a Decimal's (quiet or
// signalling), which hashes as a Float's NaN does.
enum class nan_kind : std::uint8_t { none, real, decimal };

nan_kind nan_of(const Any& value) {
  if (value.type() == ObjectType::Float) {
    return std::isnan(static_cast<const object_value_float*>(value.get())->value()) ? nan_kind::real : nan_kind::none;
  }
  if (const auto* decimal = dynamic_cast<const object_value_decimal*>(value.get())) {
    return decimal->parts().is_nan() ? nan_kind::decimal : nan_kind::none;
  }
  return nan_kind::none;
}

}  // namespace

bool same_key(const Any& a, const Any& b) {
  const nan_kind kind = nan_of(a);
  if (kind != nan_kind::none && kind == nan_of(b)) return true;
  return equal_objects(a, b);
}

}  // namespace vesk
