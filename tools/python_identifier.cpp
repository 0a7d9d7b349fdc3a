#include "tools/python_identifier.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <unordered_set>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/host_api.hpp"
#include "language/evaluation.hpp"

namespace vesk::python {
namespace {

using keyword_set = std::unordered_set<std::u16string>;

keyword_set read_keywords() {
  keyword_set words;
  const Any list = force(language_python_evaluate_method(
      Any(), String(u"\n            import keyword\n            return keyword.kwlist\n        "), Any(), Any(), Any()));
  const auto iterable = I_Iterable_Generic::cast(list);
  if (!iterable) return words;
  const auto iterator = I_Iterator_Generic::cast(force(iterable->iter()));
  if (!iterator) return words;
  for (;;) {
    const Any item = force(iterator->next());
    if (Error::cast(item)) break;  // StopIteration, or a failure: what was read stays
    if (const auto word = String::cast(item)) words.insert(word->str());
  }
  return words;
}

// Filled once. Not a function-local static: its guard would be a lock held
// while waiting for the interpreter lock, which a Python thread calling in
// here could hold. Two first calls may both read the list; one set wins.
const keyword_set& keywords() {
  static std::atomic<const keyword_set*> published{nullptr};
  if (const keyword_set* ready = published.load(std::memory_order_acquire)) return *ready;
  auto fresh = std::make_unique<const keyword_set>(read_keywords());
  const keyword_set* expected = nullptr;
  if (published.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    return *fresh.release();  // lives as long as the process
  }
  return *expected;
}

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; }

}  // namespace

bool python_is_keyword(const String& name) { return keywords().contains(name.str()); }

bool python_is_identifier(const String& name) {
  const std::u16string_view text = name.view();
  if (text.empty()) return false;
  const bool ascii = std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; });
  if (ascii) {
    return ascii_letter(text.front()) &&
           std::all_of(text.begin() + 1, text.end(), [](char16_t c) { return ascii_letter(c) || (c >= u'0' && c <= u'9'); });
  }
  // The Unicode rules are the interpreter's. Python reads an identifier in
  // its NFKC form: one that changes so would be read as another name.
  python_ensure_initialized();
  gil_guard gil;
  py_ref text_object = py_ref::steal(to_python(name));
  bool identifier = text_object && PyUnicode_IsIdentifier(text_object.get()) == 1;
  if (identifier) {
    py_ref unicodedata = py_ref::steal(PyImport_ImportModule("unicodedata"));
    py_ref normal = py_ref::steal(
        unicodedata ? PyObject_CallMethod(unicodedata.get(), "is_normalized", "sO", "NFKC", text_object.get()) : nullptr);
    identifier = normal.get() == Py_True;
  }
  PyErr_Clear();
  return identifier;
}

bool python_is_dotted_name(const String& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.view().find(u'.', start);
    if (!python_is_writable_name(name.sliced(start, dot == std::u16string_view::npos ? dot : dot - start))) return false;
    if (dot == std::u16string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace vesk::python
