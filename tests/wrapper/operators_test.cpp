/*
 * Exercises how Python operators, indexing, membership and comparison on wrapped host objects
 * reach host methods. Small host classes with a sequence trait, each built once, carry
 * Python-style dunder methods, only the plain names concat, repeat and extend, nothing at all, or
 * only removeAt and a failing length. Their methods write what they got into one shared text,
 * which tests read after a run. Each case runs its statements inside a try through outcome, which
 * turns the result, or the exception's type and first argument, into one line to compare. Host
 * lists and maps are also checked as Python sequences and mappings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::text_of;
using testing::variables;

// What the last host method of these classes received, as display text.
std::u16string& received() {
  // One shared buffer. Each call of record overwrites it, so a test can see only the last host
  // call made.
  static std::u16string text;
  return text;
}

// Returns an empty Any, which the in-place cases read as changed in place: the left operand stays
// the same object.
Any record(std::u16string_view what, const Any& argument) {
  received() = std::u16string(what) + u":" + display(argument).str();
  return {};
}

// The method records its argument and also returns the String answer:argument, so the Python
// result shows which host method ran; for example, d + 1 on add gives add:1.
method_builder_base answering(std::string_view name, std::u16string_view answer) {
  return std::move(method_builder_base(name).signature("other").assign_func(
      [answer](const Any& /*self*/, const Any& other) -> Any {
        record(answer, other);
        return String(std::u16string(answer) + u":" + display(other).str());
      }));
}

// Like answering, but it returns record's empty Any, so an in-place operator keeps its operand.
method_builder_base recording(std::string_view name, std::u16string_view what) {
  return std::move(method_builder_base(name).signature("other").assign_func(
      [what](const Any& /*self*/, const Any& other) -> Any { return record(what, other); }));
}

Class_Generic define(class_builder_base builder) { return *Class_Generic::cast(builder.defclass_impl()); }

// Python-style operator methods; the in-place ones answer a new value,
// None (changed in place) or an Error.
Class_Generic dunders_class() {
  // In-place add and divide answer new Strings; in-place multiply and subtract only record. Divide
  // returns an Error, which reaches Python as RuntimeError.
  static const Class_Generic cls = define(
      class_builder_base("Dunders")
          .traits(trait_sequence)
          .add_entry(entry_module, "ops_test")
          .add_entry(entry_methods, answering("$__add__", u"add"), answering("$__mul__", u"mul"),
                     answering("$__iadd__", u"iadd"), recording("$__imul__", u"imul"),
                     answering("$__sub__", u"sub"), recording("$__isub__", u"isub"),
                     method_builder_base("$__div__").signature("other").assign_func(
                         [](const Any& /*self*/, const Any& /*other*/) -> Any {
                           return Error(String(u"Division refused."));
                         }),
                     answering("$__idiv__", u"idiv")));
  return cls;
}

// Only the plain names the sequence operators fall back to.
Class_Generic fallbacks_class() {
  // There are no dunder methods, so +, both sides of *, and += must go to concat, repeat and
  // extend.
  static const Class_Generic cls =
      define(class_builder_base("Fallbacks")
                 .traits(trait_sequence)
                 .add_entry(entry_module, "ops_test")
                 .add_entry(entry_methods, answering("concat", u"concat"), answering("repeat", u"repeat"),
                            recording("extend", u"extend")));
  return cls;
}

Class_Generic bare_class() {
  // The class has no methods, so every operator reaches the NotImplementedError path.
  static const Class_Generic cls =
      define(class_builder_base("Bare").traits(trait_sequence).add_entry(entry_module, "ops_test"));
  return cls;
}

// Keyed by position but no map: deletion goes to removeAt; no set, no
// contains, and a length that fails.
Class_Generic slots_class() {
  // It has both sequence and mapping traits but only removeAt and a length property, so set,
  // contains and length each fail in their own way.
  static const Class_Generic cls = define(
      class_builder_base("Slots")
          .traits(trait_sequence | trait_mapping)
          .add_entry(entry_module, "ops_test")
          .add_entry(entry_methods, method_builder_base("$removeAt").signature("index").assign_func(
                                        [](const Any& /*self*/, const Any& index) -> Any {
                                          // Records whether the key arrived already converted to a
                                          // host Integer.
                                          return record(Integer::cast(index) ? u"removeAt Integer" : u"removeAt",
                                                        index);
                                        }))
          .add_entry(entry_properties, property_builder("$$length").assign_getter([](const Any& /*self*/) -> Any {
            // The getter always fails, so len(s) raises the Error's text as RuntimeError.
            return Error(String(u"No length today."));
          })));
  return cls;
}

// Runs the statements and tells what came out: "ok " and the str() of the
// result, or the exception's type and first argument.
std::string outcome(const std::string& statements, const Any& locals) {
  // The statements are indented into a try block. A return inside becomes evaluate's result, and
  // any Exception becomes the type name, a colon, and the first argument, or nothing after the
  // colon when there are no arguments.
  std::string code = "try:\n";
  code += testing::indented(statements);
  code +=
      "except Exception as e:\n"
      "    return type(e).__name__ + ': ' + (str(e.args[0]) if e.args else '')\n";
  return text_of(evaluate(String::fromUTF8(code), locals, None(), None()));
}

struct operator_case {
  const char* statements;
  std::string expected;
};

void expect_outcomes(const std::vector<operator_case>& cases, const Any& locals) {
  for (const operator_case& c : cases) {
    // Labels a failure with the statements that produced it.
    SCOPED_TRACE(c.statements);
    EXPECT_EQ(outcome(c.statements, locals), c.expected);
  }
}

List_Generic integers(std::initializer_list<std::int64_t> values) {
  List_Generic list;
  for (const std::int64_t v : values) list.append(Integer(v));
  return list;
}

TEST(OperatorTest, DunderMethodsComeFirst) {
  const Any d = dunders_class().create();
  expect_outcomes(
      {
          {"return 'ok ' + (d + 1)", "ok add:1"},
          {"return 'ok ' + (d * 3)", "ok mul:3"},
          {"return 'ok ' + (d - 'x')", "ok sub:x"},
          {"return 'ok ' + str(d / 2)", "RuntimeError: Division refused."},
          // A real result rebinds the left operand.
          {"e = d\ne += 5\nreturn 'ok ' + e", "ok iadd:5"},
          {"e = d\ne /= 4\nreturn 'ok ' + e", "ok idiv:4"},
          // None means changed in place: the operand stays the same object.
          {"e = d\ne -= 7\nreturn 'ok ' + str(e is d)", "ok True"},
          {"e = d\ne *= 2\nreturn 'ok ' + str(e is d)", "ok True"},
      },
      variables({{u"d", d}}));
  // Only the last call survives. The last case, *= 2, goes to imul, which records imul:2. The
  // earlier add, mul, sub, iadd, idiv and isub calls were overwritten, and divide records nothing.
  EXPECT_EQ(received(), u"imul:2");
}

TEST(OperatorTest, SequenceOperatorsFallBackToPlainNames) {
  const Any f = fallbacks_class().create();
  expect_outcomes(
      {
          {"return 'ok ' + (f + 'tail')", "ok concat:tail"},
          {"return 'ok ' + (f * 2)", "ok repeat:2"},
          {"return 'ok ' + (2 * f)", "ok repeat:2"},
          {"g = f\ng += 'more'\nreturn 'ok ' + str(g is f)", "ok True"},
      },
      variables({{u"f", f}}));
  // The last call is extend from g += 'more'. It returned None, so g stayed the same object as f.
  EXPECT_EQ(received(), u"extend:more");
}

TEST(OperatorTest, MissingMethodsRaiseNotImplementedError) {
  const Any b = bare_class().create();
  const std::string shown = display(b).toUTF8();
  // Each message names the host operation and the method it looked for. In-place multiply looks
  // for __imul__ while += looks for extend, and both divide forms report vesk_number_divide.
  expect_outcomes(
      {
          {"b + 1", "NotImplementedError: [vesk_sequence_concat] None method 'concat' in: " + shown},
          {"b * 2", "NotImplementedError: [vesk_sequence_repeat] None method 'repeat' in: " + shown + "."},
          {"c = b\nc += 1", "NotImplementedError: [vesk_sequence_extend] None method 'extend' in: " + shown + "."},
          {"c = b\nc *= 2", "NotImplementedError: [vesk_sequence_inplace_repeat] None method '__imul__' in: " + shown + "."},
          {"b - 1", "NotImplementedError: [vesk_number_subtract] None method '__sub__' in: " + shown},
          {"c = b\nc -= 1", "NotImplementedError: [vesk_number_inplace_subtract] None method '__isub__' in: " + shown},
          {"b / 1", "NotImplementedError: [vesk_number_divide] None method '__div__' in: " + shown + "."},
          {"c = b\nc /= 1", "NotImplementedError: [vesk_number_divide] None method '__idiv__' in: " + shown + "."},
      },
      variables({{u"b", b}}));
}

TEST(OperatorTest, ReflectedOperationsAreLeftToPython) {
  const Any d = dunders_class().create();
  // Host dunders serve only a left operand. With an int on the left, no reflected method is tried
  // on the host class, and Python's own TypeError names the class type.
  expect_outcomes(
      {
          {"5 - d", "TypeError: unsupported operand type(s) for -: 'int' and 'vesk~ops_test`Dunders'"},
          {"5 / d", "TypeError: unsupported operand type(s) for /: 'int' and 'vesk~ops_test`Dunders'"},
      },
      variables({{u"d", d}}));
}

TEST(OperatorTest, HostListsAsPythonSequences) {
  // The cases share items and run in order. += more makes it [1, 2, 3, 4], items[0] = 10 gives
  // [10, 2, 3, 4], and del items[1] leaves [10, 3, 4]. Out-of-range indexes raise the host's
  // RuntimeError rather than IndexError.
  const List_Generic items = integers({1, 2, 3});
  const List_Generic more = integers({4});
  expect_outcomes(
      {
          {"return 'ok ' + str(list(items + more))", "ok [1, 2, 3, 4]"},
          {"return 'ok ' + str(len(items))", "ok 3"},
          {"return 'ok ' + str(items[1]) + ' ' + str(items[-1])", "ok 2 3"},
          {"return items[7]", "RuntimeError: Index out of range: 7."},
          {"return 'ok ' + str(3 in items) + ' ' + str(9 in items)", "ok True False"},
          {"x = items\nx += more\nreturn 'ok ' + str(x is items)", "ok True"},
          {"items[0] = 10\nreturn 'ok ' + str(items[0])", "ok 10"},
          {"del items[1]\nreturn 'ok ' + str(list(items))", "ok [10, 3, 4]"},
          {"items[9] = 1", "RuntimeError: Index out of range: 9."},
      },
      variables({{u"items", items}, {u"more", more}}));
}

TEST(OperatorTest, HostMapsAsPythonMappings) {
  HashMap_Generic map;
  map.put(String(u"a"), Integer(1));
  // A stored None reads back as None, while an absent key raises KeyError, so a missing entry is
  // not confused with an empty value.
  map.put(String(u"n"), Any());
  expect_outcomes(
      {
          {"return 'ok ' + str(m['a']) + ' ' + str(m['n'])", "ok 1 None"},
          {"m['missing']", "KeyError: missing"},
          {"m[k]", "KeyError: [1]"},
          {"return 'ok ' + str('a' in m) + ' ' + str('z' in m) + ' ' + str(len(m))", "ok True False 2"},
          {"m['b'] = 2\ndel m['a']\nreturn 'ok ' + str(sorted(m))", "ok ['b', 'n']"},
          {"del m['missing']", "KeyError: missing"},
      },
      variables({{u"m", map}, {u"k", integers({1})}}));
  // The deletion made in Python reached the host map itself.
  EXPECT_FALSE(map.find(String(u"a")));
}

// A value without a host form raises its conversion error; nothing is
// stored or called with an Error in its place.
TEST(OperatorTest, ValuesWithoutAHostFormRaise) {
  // Each failed conversion must leave these containers as they were. Exceptions from __float__ and
  // __index__ come through unchanged as ZeroDivisionError.
  const HashMap_Generic map;
  const List_Generic items = integers({1});
  const Any s = slots_class().create();
  const std::string failing_message = "ZeroDivisionError: division by zero";
  expect_outcomes(
      {
          {"m['a'] = 10**100", "OverflowError: int too big to convert"},
          {"items[0] = type('B', (), {'__float__': lambda self: 1 / 0})()", failing_message},
          {"items.append(2**64)", "OverflowError: int too big to convert"},
          {"items.append(value=-2**64)", "OverflowError: int too big to convert"},
          {"items.append(*[type('B', (), {'__index__': lambda self: 1 / 0})()])", failing_message},
          {"s.extra = 10**100", "OverflowError: int too big to convert"},
          // Exceptions are values of their own.
          {"m['e'] = ValueError('kept')\nreturn 'ok ' + str(len(m))", "ok 1"},
      },
      variables({{u"m", map}, {u"items", items}, {u"s", s}}));
  // The single map entry is the stored ValueError. items still holds only its original 1, because
  // every append and assignment failed before storing.
  EXPECT_EQ(map.size(), 1U);
  EXPECT_EQ(items.size(), 1U);
  EXPECT_EQ(Integer::cast(items.at(0))->value(), 1);
}

// Host maps work where Python expects a mapping; host code keeps the keys
// and values properties.
TEST(OperatorTest, HostMapsServePythonsMappingProtocol) {
  HashMap_Generic map;
  map.put(String(u"a"), Integer(1));
  map.put(String(u"b"), Integer(2));
  expect_outcomes(
      {
          {"return f'ok {m.keys()} {m.values()} {m.items()}'", "ok ['a', 'b'] [1, 2] [('a', 1), ('b', 2)]"},
          {"return f'ok {dict(m)} {({**m, \"c\": 3})}'", "ok {'a': 1, 'b': 2} {'a': 1, 'b': 2, 'c': 3}"},
          {"def f(a, b):\n    return a * 10 + b\nreturn f'ok {f(**m)}'", "ok 12"},
          {"import collections.abc as abc\nreturn f'ok {isinstance(m, abc.Mapping)} {isinstance(l, abc.Mapping)}'",
           "ok True False"},
      },
      variables({{u"m", map}, {u"l", integers({1})}}));
  // In Python, keys() answered a list, yet the host's keys property on the same map still lists a
  // and b.
  EXPECT_EQ(display(force(I_Map_Generic::cast(map)->keys())).toUTF8(), "[a, b]");
}

// A Python comparison that raises inside the host's comparison of two
// containers reaches the Python caller, an interrupt included.
TEST(OperatorTest, ErrorsOfElementComparisonsReachTheCaller) {
  // Bad has only __lt__. Ordering a and b raises from it inside the host comparison, and == on the
  // same lists raises too, so host equality reaches __lt__ as well. KeyboardInterrupt passes
  // through the same way; the two one-item integer lists compare equal.
  expect_outcomes(
      {
          {"class Bad:\n    def __lt__(self, other):\n        raise ValueError('no order')\n"
           "a.append(Bad())\nb.append(Bad())\nreturn a < b",
           "ValueError: no order"},
          {"return a == b", "ValueError: no order"},
          {"class Stop:\n    def __lt__(self, other):\n        raise KeyboardInterrupt('stop')\n"
           "c.append(Stop())\nd.append(Stop())\ntry:\n    c < d\nexcept KeyboardInterrupt as e:\n"
           "    return 'ok interrupted ' + str(e)",
           "ok interrupted stop"},
          {"return 'ok ' + str(e1 == e2)", "ok True"},
      },
      variables({{u"a", List_Generic()},
                 {u"b", List_Generic()},
                 {u"c", List_Generic()},
                 {u"d", List_Generic()},
                 {u"e1", integers({1})},
                 {u"e2", integers({1})}}));
}

// Maps are equal when their entries are, empty ones included.
TEST(OperatorTest, HostMapsCompareByTheirEntries) {
  const auto map_of = [](std::initializer_list<std::pair<const char16_t*, std::int64_t>> entries) {
    HashMap_Generic map;
    for (const auto& [key, value] : entries) map.put(String(key), Integer(value));
    return map;
  };
  // Insertion order does not matter, so ab equals ba. A subset, a differing value, and an empty
  // map against a non-empty one are all unequal; two empty maps are equal.
  expect_outcomes(
      {
          {"return f'ok {e1 == e2} {e1 != e2}'", "ok True False"},
          {"return f'ok {ab == ba} {ab == a} {a == ab} {ab == ab2} {e1 == a}'", "ok True False False False False"},
      },
      variables({{u"e1", map_of({})},
                 {u"e2", map_of({})},
                 {u"a", map_of({{u"a", 1}})},
                 {u"ab", map_of({{u"a", 1}, {u"b", 2}})},
                 {u"ba", map_of({{u"b", 2}, {u"a", 1}})},
                 {u"ab2", map_of({{u"a", 1}, {u"b", 3}})}}));
}

TEST(OperatorTest, KeyedAccessWithoutTheHostMethods) {
  const Any s = slots_class().create();
  const std::string shown = display(s).toUTF8();
  // del s[2] goes to removeAt. s[0] = 1 and 1 in s find no set or contains method and raise
  // RuntimeError, and a string key raises KeyError.
  expect_outcomes(
      {
          {"del s[2]\nreturn 'ok'", "ok"},
          {"s[0] = 1", "RuntimeError: Method 'set' not found in: " + shown + "."},
          {"return 1 in s", "RuntimeError: Method 'contains' not found in: " + shown + "."},
          {"return len(s)", "RuntimeError: No length today."},
          {"return s['k']", "KeyError: k"},
      },
      variables({{u"s", s}}));
  // removeAt received the index as the host Integer 2.
  EXPECT_EQ(received(), u"removeAt Integer:2");
}

}  // namespace
}  // namespace vesk::python
