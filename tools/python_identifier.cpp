#include "tools/python_identifier.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "bridge/conversion.hpp"
#include "bridge/py_ref.hpp"
#include "entry/gil.hpp"
#include "entry/python_activity.hpp"

namespace vesk::python {
namespace {

// Python 3.13's keyword.kwlist. Not read from Python: reading it runs
// Python code, which fails near the recursion limit, and a list read once
// holds for the process.
constexpr std::array<std::u16string_view, 35> keywords{
    u"False", u"None",   u"True",  u"and",      u"as",       u"assert", u"async",  u"await", u"break",
    u"class", u"continue", u"def", u"del",      u"elif",     u"else",   u"except", u"finally", u"for",
    u"from",  u"global", u"if",    u"import",   u"in",       u"is",     u"lambda", u"nonlocal", u"not",
    u"or",    u"pass",   u"raise", u"return",   u"try",      u"while",  u"with",   u"yield"};

bool ascii_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_'; }

}  // namespace

bool python_is_keyword(const String& name) {
  return std::find(keywords.begin(), keywords.end(), name.view()) != keywords.end();
}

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
  clear_python_error();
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
