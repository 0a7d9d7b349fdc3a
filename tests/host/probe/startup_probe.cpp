// Makes the first requests of the runtime's built-in classes in a fresh
// process, which the tests' own process cannot do (it made them long ago).
//   startup_probe first NAME   NAME's class is the first host call
//   startup_probe race RUN     8 threads make their first requests at once,
//                              each in its own order (RUN picks the orders)
//   startup_probe late DELAY   String first on one thread, Module DELAY
//                              microseconds later on another
// Prints "ok" and exits 0 when every class came out whole; otherwise says
// what it saw and exits 1.
#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

using namespace vesk;

namespace {

struct builtin {
  const char* name;
  Class_Generic (*get)();
};

const std::array k_builtins = {
    builtin{"Module", &Module::getClass},
    builtin{"String", &String::getClass},
    builtin{"Class", &Class_Generic::getClass},
    builtin{"Any", &any_class},
    builtin{"Type", &Type::getClass},
    builtin{"Property", &Property::getClass},
    builtin{"I_Invokable", &I_Invokable_Generic::getClass},
    builtin{"Error", &Error::getClass},
    builtin{"StopIteration", &StopIteration::getClass},
    builtin{"List", &List_Generic::getClass},
    builtin{"Tuple", &Tuple_Generic::getClass},
    builtin{"HashMap", &HashMap_Generic::getClass},
    builtin{"HashSet", &HashSet_Generic::getClass},
    builtin{"Integer", &Integer::getClass},
    builtin{"Float", &Float::getClass},
    builtin{"Boolean", &Boolean::getClass},
    builtin{"ByteArray", &ByteArray::getClass},
    builtin{"None", &None::getClass},
    builtin{"Undefined", &Undefined::getClass},
    builtin{"Decimal", &Decimal::getClass},
    builtin{"Date", &Date::getClass},
    builtin{"Time", &Time::getClass},
    builtin{"DateTime", &DateTime::getClass},
    builtin{"Boxed", &Boxed_Generic::getClass},
    builtin{"External", &External::getClass},
    builtin{"WeakReference", &WeakReference::getClass},
    builtin{"Lazy", &Lazy_Generic::getClass},
    builtin{"Logger", &Logger::getClass},
    builtin{"LogRecord", &LogRecord::getClass},
    builtin{"Parameter", &Parameter::getClass},
    builtin{"Signature", &Signature::getClass},
    builtin{"Iterator", &object_value_iterator::getClass},
    builtin{"I_Iterable", &I_Iterable_Generic::getClass},
    builtin{"I_Iterator", &I_Iterator_Generic::getClass},
    builtin{"I_Sequence", &I_Sequence_Generic::getClass},
    builtin{"I_MutableSequence", &I_MutableSequence_Generic::getClass},
    builtin{"I_Tuple", &I_Tuple_Generic::getClass},
    builtin{"I_Map", &I_Map_Generic::getClass},
    builtin{"I_MutableMap", &I_MutableMap_Generic::getClass},
    builtin{"I_Set", &I_Set_Generic::getClass},
    builtin{"I_MutableSet", &I_MutableSet_Generic::getClass},
    builtin{"I_HasDoc", &I_HasDoc::getClass},
    builtin{"I_HasName", &I_HasName::getClass},
    builtin{"I_HasCode", &I_HasCode::getClass},
    builtin{"I_Convertible", &I_Convertible::getClass},
    builtin{"I_Immutable", &I_Immutable::getClass},
    builtin{"I_Enum", &I_Enum::getClass},
    builtin{"I_StringEnum", &I_StringEnum::getClass},
    builtin{"I_RuntimeOnly", &I_RuntimeOnly::getClass},
    builtin{"I_Language", &I_Language::getClass},
    builtin{"JsonObject", &JsonObject::getClass},
};

// How much of a class there is; a class seen before its population ended
// shows less than it has in the end.
struct shape {
  std::size_t methods = 0;
  std::size_t properties = 0;
  std::size_t fields = 0;
  std::size_t parents = 0;
  friend bool operator==(const shape&, const shape&) = default;
};

shape shape_of(const Class_Generic& cls) {
  return {cls.methods().size(), cls.properties().size(), cls.fields().size(), cls.parents().size()};
}

struct sighting {
  Class_Generic cls;
  shape seen;
};

// The class and what a reader reaches from it at once: parents and the
// classes of its fields' types.
void look_at(const Class_Generic& cls, std::vector<sighting>& out) {
  out.push_back({cls, shape_of(cls)});
  for (const Class_Generic& parent : cls.parents()) out.push_back({parent, shape_of(parent)});
  for (const auto& [ident, entry] : cls.fields()) {
    auto type = Type::cast(entry.type);
    auto of = type ? type->toClass(false) : std::nullopt;
    if (of) out.push_back({of->definition(), shape_of(of->definition())});
  }
}

// Every built-in class is whole and the host module works.
int check_whole(const std::vector<sighting>& sightings) {
  for (const sighting& seen : sightings) {
    const shape now = shape_of(seen.cls);
    if (!(now == seen.seen)) {
      std::printf("%s was seen half-built: %zu/%zu methods, %zu/%zu properties, %zu/%zu parents\n",
                  seen.cls.name().toUTF8().c_str(), seen.seen.methods, now.methods, seen.seen.properties,
                  now.properties, seen.seen.parents, now.parents);
      return 1;
    }
  }
  for (const builtin& each : k_builtins) {
    if (each.get().name().toUTF8() != each.name) {
      std::printf("%s's class is named %s\n", each.name, each.get().name().toUTF8().c_str());
      return 1;
    }
  }
  if (!Module::getClass().definedField(field_ident_untyped::literal("name"))) {
    std::printf("Module has no name field\n");
    return 1;
  }
  auto host = Module::cast(force(get_module("vesk")));
  if (!host || host->name() != u"vesk") {
    std::printf("no host module\n");
    return 1;
  }
  return 0;
}

int first(const char* name) {
  const auto* found = std::find_if(k_builtins.begin(), k_builtins.end(),
                                   [name](const builtin& each) { return std::strcmp(each.name, name) == 0; });
  if (found == k_builtins.end()) return 2;
  std::vector<sighting> sightings;
  look_at(found->get(), sightings);
  return check_whole(sightings);
}

// Thread t of run r starts at class (r + t * 7) of a per-run shuffle and
// after a short stagger, so that over the runs every class comes first and
// late readers meet early writers.
int race(unsigned run) {
  constexpr unsigned thread_count = 8;
  std::vector<const builtin*> order;
  for (const builtin& each : k_builtins) order.push_back(&each);
  std::mt19937 shuffle_with(run);
  std::shuffle(order.begin() + 1, order.end(), shuffle_with);
  std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(run % order.size()), order.end());
  std::vector<std::vector<sighting>> seen(thread_count);
  std::barrier start(static_cast<std::ptrdiff_t>(thread_count));
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      std::this_thread::sleep_for(std::chrono::microseconds((run * 13 + t * 37) % 300));
      for (std::size_t i = 0; i < order.size(); ++i) {
        look_at(order[(i + t * 7) % order.size()]->get(), seen[t]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<sighting> all;
  for (auto& each : seen) all.insert(all.end(), each.begin(), each.end());
  return check_whole(all);
}

// One thread asks for String first, whose population reaches Module's;
// another asks for Module `delay` microseconds later and follows its
// fields to String. Module must not be handed out while String, which it
// refers to, is still being populated.
int late(unsigned delay) {
  std::vector<sighting> seen;
  std::thread early([] { (void)String::getClass(); });
  std::thread reader([&seen, delay] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay);
    while (std::chrono::steady_clock::now() < until) {
    }
    look_at(Module::getClass(), seen);
  });
  early.join();
  reader.join();
  return check_whole(seen);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  int status = 2;
  if (std::strcmp(argv[1], "first") == 0) status = first(argv[2]);
  if (std::strcmp(argv[1], "late") == 0) status = late(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  if (std::strcmp(argv[1], "race") == 0) status = race(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  if (status == 0) std::printf("ok\n");
  std::fflush(stdout);
  return status;
}
