// Reading host item lists in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk::testing {

// The Integer items as numbers; -999 marks an item that is no Integer.
inline std::vector<std::int64_t> ints(const std::vector<Any>& items) {
  std::vector<std::int64_t> out;
  for (const Any& item : items) {
    auto integer = Integer::cast(item);
    out.push_back(integer ? integer->value() : -999);
  }
  return out;
}

}  // namespace vesk::testing
