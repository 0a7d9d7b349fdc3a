// The root of the object model: every host value is an object_value held by
// an intrusive, atomically counted Any handle. An empty Any is the host None.
#pragma once

#include <atomic>
#include <compare>
#include <optional>
#include <string>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace vesk {

// Kind reported by every object value; the numbering is part of the host
// interface and must not change. The scalar kinds (Boolean, ByteArray,
// Float, Integer, String) each belong to one final class of the runtime,
// so a kind test identifies the class.
enum class ObjectType : std::uint8_t {
  Boolean = 0,
  ByteArray = 1,
  Float = 2,
  Function = 3,
  HashMap = 4,
  HashSet = 5,
  Integer = 6,
  List = 7,
  Object = 8,  // class-based values: instances and classes
  String = 9,
  Tuple = 10,
  Boxed = 11,
  External = 12,
  Lazy = 13,
  WeakReference = 14,
  None = 15,  // the kind of Undefined; an empty Any is None without an object
  Undefined = None,
};

class Any;
class Class_Generic;
class object_value_instance;
class object_value_class;
class weak_anchor;
class method_ident_untyped;
class property_ident_untyped;
class field_ident_untyped;

// Number of object values alive in the process; tests use it to prove that
// nothing leaks.
std::int64_t live_object_count() noexcept;

class object_value {
 public:
  object_value(const object_value&) = delete;
  object_value& operator=(const object_value&) = delete;
  virtual ~object_value();

  virtual ObjectType type() const noexcept = 0;
  // The concrete class of this very value (not resolving indirections).
  virtual Class_Generic raw_class() const = 0;
  // Value hash and equality; identity unless a value class says otherwise.
  virtual std::uint64_t hash_value() const noexcept;
  virtual bool equals(const object_value& other) const noexcept;
  // Immutable values hash by value and may serve as map keys.
  virtual bool is_immutable() const noexcept { return false; }
  // Ordering against values this class knows how to compare with (numbers
  // with numbers, texts with texts, ...); unordered for anything else.
  virtual std::partial_ordering compare_value(const object_value& other) const noexcept;
  // The text display() shows; nothing for the generic form.
  virtual std::optional<std::u16string> display_text() const { return std::nullopt; }
  // The families that member lookups test on every access, told without a
  // dynamic_cast.
  virtual const object_value_instance* as_instance() const noexcept { return nullptr; }
  virtual const object_value_class* as_class() const noexcept { return nullptr; }
  virtual bool is_error() const noexcept { return false; }
  // Calls visit(child, context) for each value this object holds directly
  // (container items, keys and values, instance fields) and returns the
  // first nonzero answer. For cycle collectors that look through host
  // values: it never waits, so a container whose lock is taken (by an
  // operation in progress on this thread, say) visits nothing.
  using child_visitor = int (*)(const object_value* child, void* context);
  virtual int visit_children(child_visitor visit, void* context) const noexcept;

  void retain() const noexcept { strong_.fetch_add(1, std::memory_order_relaxed); }
  // The first share of an object nobody else can see yet: a plain store.
  void retain_fresh() const noexcept { strong_.store(1, std::memory_order_relaxed); }
  void release() const noexcept;
  std::uint32_t use_count() const noexcept { return strong_.load(std::memory_order_acquire); }

  // Weak references share one anchor per object, made on first request.
  weak_anchor* anchor() const;
  // Increments the strong count unless it already dropped to zero.
  bool try_retain() const noexcept;

 protected:
  object_value() noexcept;
  // Runs when the last strong reference goes away; the default destroys the
  // object. Overrides run finalisers first and then call the base.
  virtual void on_release_last_strong() const noexcept;
  // Cuts weak references off the object, those made from now on included,
  // so that none can give it out again; overrides call it before anything
  // else of its end runs.
  void detach_weak_references() const noexcept;

 private:
  // Runs on_release_last_strong, or queues it while releases nest deeply.
  void end_life() const noexcept;

  mutable std::atomic<std::uint32_t> strong_{0};
  mutable std::atomic<weak_anchor*> anchor_{nullptr};
};

// Shared handle to a host object; copies share the object. Copying and
// destroying handles is thread-safe; one handle written from two threads
// at once is not (as with std::shared_ptr).
class Any {
 public:
  constexpr Any() noexcept = default;
  constexpr Any(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
  // Takes a new share of the object.
  explicit Any(const object_value* object) noexcept : p_(object) {
    if (p_) p_->retain();
  }
  // Takes the first share of a freshly made object (its count is 0).
  struct fresh_t {};
  static constexpr fresh_t fresh{};
  Any(fresh_t /*tag*/, const object_value* object) noexcept : p_(object) {
    if (p_) p_->retain_fresh();
  }
  Any(const Any& other) noexcept : p_(other.p_) {
    if (p_) p_->retain();
  }
  Any(Any&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Any& operator=(const Any& other) noexcept {
    Any(other).swap(*this);
    return *this;
  }
  Any& operator=(Any&& other) noexcept {
    Any(std::move(other)).swap(*this);
    return *this;
  }
  ~Any() {
    if (p_) p_->release();
  }

  template <class T, class... Args>
  static Any make(Args&&... args) {
    return Any(fresh, new T(std::forward<Args>(args)...));
  }

  void swap(Any& other) noexcept { std::swap(p_, other.p_); }
  void reset() noexcept { Any().swap(*this); }

  bool is_none() const noexcept { return p_ == nullptr; }
  const object_value* get() const noexcept { return p_; }
  // Kind of the value; None for an empty handle.
  ObjectType type() const noexcept { return p_ ? p_->type() : ObjectType::None; }
  // The same host object (identity), or both None.
  bool same(const Any& other) const noexcept { return p_ == other.p_; }

  // Member access through the object model (see reflection.hpp). Each gives
  // the value or an Error; boundMethod gives None when there is no method.
  Any propertyValue(const property_ident_untyped& ident) const;
  Any fieldValue(const field_ident_untyped& ident) const;
  Any setFieldValue(const field_ident_untyped& ident, const Any& value) const;
  Any boundMethod(const method_ident_untyped& ident) const;

  template <class T>
  const T* as() const noexcept {
    return dynamic_cast<const T*>(p_);
  }

 private:
  const object_value* p_ = nullptr;
};

inline bool is_none(const Any& value) noexcept { return value.is_none(); }

// Shared holder of an object's address for weak references: the object
// clears it before it is destroyed.
class weak_anchor {
 public:
  explicit weak_anchor(const object_value* target) noexcept : target_(target) {}
  // A strong handle to the target, or None once the target is gone.
  Any lock() const noexcept;
  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept;

 private:
  friend class object_value;
  void detach() noexcept;

  mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
  const object_value* target_;
  std::atomic<std::uint32_t> refs_{1};  // the object's own share
};

}  // namespace vesk
