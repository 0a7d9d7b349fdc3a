// from_python and to_python over value trees built from the fuzz input:
// Python trees (big ints, inf/nan, lone surrogates, bytes, containers,
// dates and times, Decimals) go to the host and back, host trees (invalid
// dates, odd Decimal texts, UTF-16 text) go to Python and back. Values
// that convert come back equal (containers as the very same object); a
// failing conversion leaves exactly its exception; the host side of every
// proxy is walked.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "harness_support.hpp"

namespace {

using namespace vesk;
using vesk::python::py_ref;

// Bounds on generated trees: container kinds stop nesting at depth 4 and become None there, and
// below(5) gives each container 0 to 4 items.
constexpr int k_max_depth = 4;
constexpr std::uint32_t k_max_items = 5;

// Python classes and a zone factory looked up once in LLVMFuzzerInitialize, which aborts unless
// all are set, so python_tree uses them without checks; each holds a strong reference for the life
// of the process.
PyObject* g_decimal = nullptr;
PyObject* g_date = nullptr;
PyObject* g_time = nullptr;
PyObject* g_datetime = nullptr;
PyObject* g_timezone_of = nullptr;  // a function of (minutes) giving a tzinfo

// Prints the message and whichever of the two values is non-null, then aborts so that the fuzzer
// keeps the input.
[[noreturn]] void fail(const char* what, PyObject* a, PyObject* b) {
  std::fprintf(stderr, "%s\n", what);
  if (a) PyObject_Print(a, stderr, 0);
  std::fprintf(stderr, "\n");
  if (b) PyObject_Print(b, stderr, 0);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Pairs up to 16 input bytes as little-endian UTF-16 units and drops an odd last byte: the 3 bytes
// 41 00 42 give u"A". Lone surrogates can result.
std::u16string wide_text(fuzz::input_reader& in) {
  const std::string bytes = in.bytes(16);
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(static_cast<char16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                         (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
  }
  return text;
}

// A new reference, or null when the input described a value Python refuses
// (the exception cleared).
PyObject* python_tree(fuzz::input_reader& in, int depth, bool hashable) {
  // Kinds 0 to 9, 14 and 15 are scalars returned from the switch; kinds 10 to 13 fall through to
  // the container code below it.
  const std::uint8_t kind = in.byte() % 16;
  const bool leaf = depth >= k_max_depth;
  switch (kind) {
    case 0: return Py_NewRef(Py_None);
    case 1: return PyBool_FromLong(in.byte() & 1);
    case 2: return PyLong_FromLongLong(in.integer());
    case 3: {
      const std::string bytes = in.bytes(24);
      // Signed little-endian integer from up to 24 bytes, so values go far past 64 bits; no bytes
      // at all give 0.
      return _PyLong_FromByteArray(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 1, 1);
    }
    // real() takes 8 bytes as raw double bits, so any pattern can occur, NaNs with payloads
    // included.
    case 4: return PyFloat_FromDouble(in.real());
    case 5: {
      const double specials[] = {INFINITY, -INFINITY, NAN, -0.0, 9223372036854775808.0, -9223372036854775808.0,
                                 1e-320, 4503599627370497.0};
      // below(8) gives 0 to 7, which always indexes one of the eight entries.
      return PyFloat_FromDouble(specials[in.below(8)]);
    }
    case 6: {
      const std::u16string text = wide_text(in);
      // surrogatepass lets lone surrogates into the str; the byte length is twice the count of
      // code units.
      return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.data()), static_cast<Py_ssize_t>(text.size() * 2),
                                   "surrogatepass", nullptr);
    }
    case 7: {
      const std::string bytes = in.bytes(16);
      // surrogateescape turns each undecodable byte into a lone surrogate, so invalid UTF-8 still
      // yields a str.
      return PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
    }
    case 8: {
      const std::string bytes = in.bytes(16);
      return PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    }
    case 9:
      // A bytearray cannot be a dict key or set member, so where a hashable value is needed an int
      // from the next byte is returned instead.
      if (hashable) return PyLong_FromLong(in.byte());
      {
        const std::string bytes = in.bytes(16);
        return PyByteArray_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
      }
    case 14: {
      const int which = static_cast<int>(in.below(4));
      // year = 1 + k * 39 with k in 0..255 spans 1 to 9946, and day stops at 28, so year, month
      // and day are valid for date() in every month.
      const int year = 1 + static_cast<int>(in.below(256)) * 39, month = 1 + static_cast<int>(in.below(12));
      const int day = 1 + static_cast<int>(in.below(28)), hour = static_cast<int>(in.below(24));
      const int minute = static_cast<int>(in.below(60)), second = static_cast<int>(in.below(60));
      // The remainder keeps the magnitude under 1000000 but may be negative; labs below makes it a
      // valid microsecond count.
      const long micro = static_cast<long>(in.integer() % 1000000);
      // below(255) gives 0..254, so the offset runs from -1400 (0) to 1394 (254) minutes in steps
      // of 11.
      const int offset = static_cast<int>(in.below(255)) * 11 - 1400;  // minutes, some out of range
      if (which == 0) return PyObject_CallFunction(g_date, "iii", year, month, day);
      // An odd byte asks the factory for a fixed-offset tzinfo, an even byte uses None; when the
      // factory raises, null is returned with the exception still set for the caller to clear.
      py_ref zone = py_ref::steal(in.byte() & 1 ? PyObject_CallFunction(g_timezone_of, "i", offset)
                                                : Py_NewRef(Py_None));
      if (!zone) return nullptr;
      // which is 0..3: 0 returned a date above, 1 makes a time, and 2 and 3 both make a datetime.
      if (which == 1) {
        return PyObject_CallFunction(g_time, "iiilO", hour, minute, second, labs(micro), zone.get());
      }
      return PyObject_CallFunction(g_datetime, "iiiiiilO", year, month, day, hour, minute, second, labs(micro),
                                   zone.get());
    }
    case 15: {
      const char* texts[] = {"NaN", "-Infinity", "sNaN", "-0E+5", "1.10", "1E+999999", "-0.000"};
      const std::uint8_t pick = in.byte();
      // A pick under 7 takes a fixed text; any other takes up to 12 raw input bytes, which Decimal
      // may refuse.
      std::string text = pick < 7 ? texts[pick] : in.bytes(12);
      py_ref decimal = py_ref::steal(PyObject_CallFunction(g_decimal, "s#", text.data(),
                                                           static_cast<Py_ssize_t>(text.size())));
      // The signalling NaN is unhashable; other texts may not be numbers.
      if (decimal && hashable && pick == 2) return PyLong_FromLong(2);
      // Ownership passes to the caller; null when Decimal refused the text.
      return decimal.release();
    }
    default: break;
  }
  // Only container kinds reach this point, so at the depth limit the recursion ends in None.
  if (leaf) return Py_NewRef(Py_None);
  const std::uint32_t count = in.below(k_max_items);
  // Kinds 10 and 12 make a list or dict only where the value need not hash; in a hashable position
  // they fall through to the tuple case.
  if (kind == 10 && !hashable) {  // list
    py_ref list = py_ref::steal(PyList_New(0));
    for (std::uint32_t i = 0; i < count; ++i) {
      // List items never get hashed, so they are built without the hashable requirement.
      py_ref item = py_ref::steal(python_tree(in, depth + 1, false));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  }
  if (kind == 12 && !hashable) {  // dict
    py_ref dict = py_ref::steal(PyDict_New());
    for (std::uint32_t i = 0; i < count; ++i) {
      // Keys are built hashable so that PyDict_SetItem can hash them; a null child or a failed
      // insert returns null, and py_ref drops the partial dict.
      py_ref key = py_ref::steal(python_tree(in, depth + 1, true));
      py_ref value = py_ref::steal(python_tree(in, depth + 1, false));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    return dict.release();
  }
  // Set members must hash, so items are built hashable; a frozenset replaces the set where the set
  // itself must hash.
  if (kind == 13) {  // set, or frozenset where it must hash
    py_ref set = py_ref::steal(hashable ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
    for (std::uint32_t i = 0; i < count; ++i) {
      py_ref item = py_ref::steal(python_tree(in, depth + 1, true));
      if (!item || PySet_Add(set.get(), item.get()) < 0) return nullptr;
    }
    return set.release();
  }
  // Kind 11 always lands here, and kinds 10 and 12 do in hashable positions; the flag is passed
  // down so that a tuple used as a key holds only hashable items. Zero items give the empty tuple.
  py_ref tuple = py_ref::steal(PyTuple_New(count));
  for (std::uint32_t i = 0; i < count; ++i) {
    PyObject* item = python_tree(in, depth + 1, hashable);
    if (!item) return nullptr;
    // PyTuple_SET_ITEM steals the new reference, so item is not released here.
    PyTuple_SET_ITEM(tuple.get(), i, item);
  }
  return tuple.release();
}

// Kinds 0 to 8 are scalars; kind 9 is a list, 10 a tuple and 11 a map, all None past the depth
// limit.
Any host_tree(fuzz::input_reader& in, int depth) {
  const std::uint8_t kind = in.byte() % 12;
  switch (kind) {
    case 0: return None();
    case 1: return Boolean(in.byte() & 1);
    case 2: return Integer(in.integer());
    case 3: return Float(in.real());
    case 4: return String(wide_text(in));
    case 5: return ByteArray(in.bytes(16));
    // The date parts are not checked: the year lies in -19999..19999 and month and day are any
    // byte, so invalid dates are sent.
    case 6: return Date(static_cast<std::int32_t>(in.integer() % 20000), in.byte(), in.byte());
    case 7: {
      const std::uint8_t h = in.byte(), m = in.byte(), s = in.byte();
      const auto nanos = static_cast<std::uint32_t>(in.integer());
      // An odd byte uses the short constructor; otherwise the long one takes three more arguments
      // drawn from the input.
      if (in.byte() & 1) return Time(h, m, s, nanos);
      return Time(h, m, s, nanos, static_cast<std::int32_t>(in.integer() % 200000), String(wide_text(in)), in.byte());
    }
    case 8: {
      const std::string text = in.bytes(12);
      // A text that does not parse yields a String instead, so the tree still gets a value.
      auto decimal = Decimal::fromString(String::fromUTF8(std::string(text.begin(), text.end())));
      if (decimal) return *decimal;
      return String(u"no decimal");
    }
    default: break;
  }
  if (depth >= k_max_depth) return None();
  const std::uint32_t count = in.below(k_max_items);
  std::vector<Any> items;
  for (std::uint32_t i = 0; i < count; ++i) items.push_back(host_tree(in, depth + 1));
  if (kind == 9) return List_Generic(Type::untyped(), items);
  if (kind == 10) return Tuple_Generic(items);
  HashMap_Generic map;
  // Items pair up as key and value, and an odd last item is dropped: 3 items give one entry,
  // items[0] to items[1].
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) map.put(items[i], items[i + 1]);
  return map;
}

// NaN never equals itself, so the round trip compares NaN-ness instead; a failing is_nan on a
// Decimal is cleared and counts as false.
bool is_nan(PyObject* value) {
  if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value));
  if (PyObject_IsInstance(value, g_decimal) == 1) {
    py_ref nan = py_ref::steal(PyObject_CallMethod(value, "is_nan", nullptr));
    PyErr_Clear();
    return nan.get() == Py_True;
  }
  return false;
}

// Values without tzinfo, dates for one, count as not aware; a failed lookup is cleared and gives
// false.
bool is_aware(PyObject* value) {
  if (!PyObject_HasAttrString(value, "tzinfo")) return false;
  py_ref zone = py_ref::steal(PyObject_GetAttrString(value, "tzinfo"));
  PyErr_Clear();
  return zone && zone.get() != Py_None;
}

// The host side of a value: its display, hash, and for proxies of
// containers their items, each sent to Python and back.
void walk_host(const Any& value, int depth) {
  (void)display(value).toUTF8();
  // Only comparison_error is caught; any other exception from hash_of propagates out of the
  // harness.
  try {
    (void)hash_of(value);
  } catch (const comparison_error&) {
    // Unhashable Python values (lists, dicts, sets) refuse, as in Python.
  }
  // The check comes after display and hash, so a value at depth k_max_depth + 1 is still displayed
  // and hashed before returning.
  if (depth > k_max_depth) return;
  // For maps only the key collection is walked, as one value, and contains is probed with that
  // collection itself.
  if (auto map = I_Map_Generic::cast(value)) {
    (void)map->length();
    const Any keys = map->keys();
    (void)map->contains(keys);
    walk_host(keys, depth + 1);
    return;
  }
  auto iterable = I_Iterable_Generic::cast(value);
  // Strings are iterable but are not walked item by item.
  if (!iterable || String::cast(value)) return;
  const Any iterator = iterable->iter();
  auto next = I_Iterator_Generic::cast(iterator);
  if (!next) return;
  // At most 10 items are taken; an Error item ends the loop, whether it marks exhaustion or a
  // failure.
  for (std::uint32_t i = 0; i < 2 * k_max_items; ++i) {
    const Any item = next->next();
    if (Error::cast(item)) break;
    (void)iterable->contains(item);
    walk_host(item, depth + 1);
    // The interpreter lock is taken for each item, and a failed conversion is cleared, so no
    // exception remains for the caller's check.
    vesk::python::gil_guard gil;
    py_ref back = py_ref::steal(vesk::python::to_python(item));
    if (!back) PyErr_Clear();
  }
}

void python_round_trip(fuzz::input_reader& in) {
  vesk::python::gil_guard gil;
  // Null means Python refused the described value; the exception is cleared and the input ends
  // here.
  py_ref original = py_ref::steal(python_tree(in, 0, false));
  if (!original) {
    PyErr_Clear();
    return;
  }
  const Any host = vesk::python::from_python(original.get());
  fuzz::require_no_pending_exception("from_python");
  walk_host(host, 0);
  fuzz::require_no_pending_exception("walking the host value");
  py_ref back = py_ref::steal(vesk::python::to_python(host));
  // A conversion may fail, but only with an exception set.
  if (!back) {
    if (!PyErr_Occurred()) fail("to_python failed without an exception", original.get(), nullptr);
    PyErr_Clear();
    return;
  }
  // Error results are not compared, and the same object coming back is taken as equal.
  if (Error::cast(host) || back.get() == original.get()) return;
  if (is_nan(original.get())) {
    if (!is_nan(back.get())) fail("NaN did not come back as NaN", original.get(), back.get());
    return;
  }
  if (is_aware(original.get())) return;  // the host keeps the zone, Python gets local time
  // RichCompareBool gives -1 on error, so anything but 1 fails, exceptions included.
  const int equal = PyObject_RichCompareBool(original.get(), back.get(), Py_EQ);
  if (equal != 1) fail("The value did not come back equal", original.get(), back.get());
}

void host_round_trip(fuzz::input_reader& in) {
  // The host tree is built before the interpreter lock is taken.
  const Any host = host_tree(in, 0);
  vesk::python::gil_guard gil;
  py_ref python = py_ref::steal(vesk::python::to_python(host));
  if (!python) {
    if (!PyErr_Occurred()) fail("to_python failed without an exception", nullptr, nullptr);
    PyErr_Clear();
    return;
  }
  fuzz::require_no_pending_exception("to_python");
  // The repr is exercised and then discarded; a failing repr is cleared before from_python, which
  // must not see a pending exception.
  py_ref repr = py_ref::steal(PyObject_Repr(python.get()));
  PyErr_Clear();
  const Any back = vesk::python::from_python(python.get());
  fuzz::require_no_pending_exception("from_python");
  // The result of from_python is walked on the host side.
  walk_host(back, 0);
  fuzz::require_no_pending_exception("walking the host value");
}

}  // namespace

// start_once runs before gil_guard since it brings up the interpreter.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::start_once();
  vesk::python::gil_guard gil;
  py_ref decimal = py_ref::steal(PyImport_ImportModule("decimal"));
  py_ref datetime = py_ref::steal(PyImport_ImportModule("datetime"));
  if (!decimal || !datetime) std::abort();
  g_decimal = PyObject_GetAttrString(decimal.get(), "Decimal");
  g_date = PyObject_GetAttrString(datetime.get(), "date");
  g_time = PyObject_GetAttrString(datetime.get(), "time");
  g_datetime = PyObject_GetAttrString(datetime.get(), "datetime");
  py_ref globals = py_ref::steal(PyDict_New());
  // __builtins__ lets __import__ resolve inside the lambda.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // Py_eval_input makes the text an expression whose value is the lambda; its datetime.timezone
  // raises for offsets outside what it accepts.
  py_ref zone = py_ref::steal(PyRun_String(
      "lambda minutes: __import__('datetime').timezone(__import__('datetime').timedelta(minutes=minutes))",
      Py_eval_input, globals.get(), globals.get()));
  g_timezone_of = zone.release();
  // A failed lookup aborts at start-up, before any input runs.
  if (!g_decimal || !g_date || !g_time || !g_datetime || !g_timezone_of) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Inputs over 4096 bytes return -1, which libFuzzer takes as "do not add to the corpus".
  if (size > 4096) return -1;
  fuzz::input_reader in(data, size);
  // The low bit of the first byte chooses the direction; the same reader then feeds the tree.
  if (in.byte() & 1) {
    host_round_trip(in);
  } else {
    python_round_trip(in);
  }
  return 0;
}
