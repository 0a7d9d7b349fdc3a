#include "language/code_cache.hpp"

#include <mutex>
#include <vector>

namespace vesk::python {

py_ref code_cache::compile(const std::string& text, int mode) {
  std::string key;
  key.reserve(text.size() + 1);
  key.push_back(static_cast<char>(mode));
  key += text;
  {
    std::lock_guard guard(lock_);
    if (auto found = entries_.find(key); found != entries_.end()) {
      ages_.splice(ages_.begin(), ages_, found->second.age);
      return found->second.code.copy();
    }
  }
  py_ref code = py_ref::steal(Py_CompileString(text.c_str(), "<string>", mode));
  if (!code) return code;
  std::vector<py_ref> evicted;  // released after the lock: a release may run Python code
  {
    std::lock_guard guard(lock_);
    if (auto found = entries_.find(key); found != entries_.end()) return found->second.code.copy();
    ages_.push_front(key);
    entries_.emplace(std::move(key), entry{code.copy(), ages_.begin()});
    while (entries_.size() > capacity_) {
      auto oldest = entries_.find(ages_.back());
      evicted.push_back(std::move(oldest->second.code));
      entries_.erase(oldest);
      ages_.pop_back();
    }
  }
  return code;
}

std::size_t code_cache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace vesk::python
