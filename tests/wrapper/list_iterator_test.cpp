// Python iterating host lists: every kind of item in order, changes made
// during the loop, errors, and the length hint.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/python_test_support.hpp"

namespace vesk::python {
namespace {

using testing::message_of;
using testing::text_of;
using testing::variables;

Any run(const char16_t* code, const Any& locals) { return evaluate(String(code), locals, None(), None()); }

TEST(ListIteratorTest, ItemsOfEveryKindInOrder) {
  const List_Generic inner(Type::untyped(), {Integer(7)});
  const List_Generic items(Type::untyped(), {Integer(1), Integer(std::int64_t{1} << 40), Integer(-3), String(u"text"),
                                             Float(2.5), Boolean(true), Any(), inner});
  // The slice drops the last item, the inner list. Every other item must arrive as the matching
  // Python type: 1 << 40 becomes the exact int 1099511627776, and the empty Any becomes None.
  EXPECT_EQ(text_of(run(u"return ','.join(f'{type(x).__name__}:{x}' for x in list(items)[:-1])", variables({{u"items", items}}))),
            "int:1,int:1099511627776,int:-3,str:text,float:2.5,bool:True,NoneType:None");
  // A host item stays the host object: the inner list is its own wrapper.
  EXPECT_EQ(text_of(run(u"last = list(items)[-1]\nreturn f'{last is inner} {list(last)}'",
                        variables({{u"items", items}, {u"inner", inner}}))),
            "True [7]");
  // The first three items sum as 1 + 1099511627776 - 3 = 1099511627774, which holds only if the
  // large integer converted without loss.
  EXPECT_EQ(text_of(run(u"return str(sum(list(items)[:3]))", variables({{u"items", items}}))), "1099511627774");
}

TEST(ListIteratorTest, SeesChangesAndEndsForGood) {
  const List_Generic items(Type::untyped(), {Integer(1), Integer(2)});
  // Reading 1 and 2 appends 11 and 12, and the loop sees both; they are not below 3, so growth
  // stops. A fresh iterator's hint is the four items left. Once it has run out it stays ended,
  // even after 99 is appended, so next returns the default.
  EXPECT_EQ(text_of(run(u"seen = []\n"
                        u"for x in items:\n"
                        u"    seen.append(x)\n"
                        u"    if x < 3:\n"
                        u"        items.append(x + 10)\n"
                        u"it = iter(items)\n"
                        u"hint = __import__('operator').length_hint(it)\n"
                        u"rest = list(it)\n"
                        u"items.append(99)\n"
                        u"return f'{seen} {hint} {len(rest)} {next(it, \"done\")} {iter(it) is it}'",
                        variables({{u"items", items}}))),
            "[1, 2, 11, 12] 4 4 done True");
}

// Items are read ahead in batches; whatever changes the list meanwhile, each
// step must give what a Python list's iterator gives at that step.
TEST(ListIteratorTest, ChangesAheadOfTheLoopAreSeenAsPythonSeesThem) {
  // Seventy items. Before each change pattern the host list is emptied and refilled to 0..69, so
  // it starts equal to the plain list mine.
  std::vector<Any> numbers;
  for (std::int64_t i = 0; i < 70; ++i) numbers.emplace_back(Integer(i));
  const List_Generic items(Type::untyped(), numbers);
  // Each change edits the list from inside the loop. ahead overwrites the item three places on.
  // drop deletes the next item at steps where i % 7 == 1. grow appends at steps 5, 40 and 69, the
  // last one at the final step. text puts a string at index 40. empty clears the whole list at
  // step 50. The host trace must equal the plain list's trace.
  const std::string answer = text_of(run(
      u"def trace(s, change):\n"
      u"    seen = []\n"
      u"    for i, x in enumerate(s):\n"
      u"        seen.append(x)\n"
      u"        change(s, i)\n"
      u"    return seen\n"
      u"def ahead(s, i):\n"
      u"    if i + 3 < len(s): s[i + 3] = -i\n"
      u"def drop(s, i):\n"
      u"    if i % 7 == 1 and i + 1 < len(s): del s[i + 1]\n"
      u"def grow(s, i):\n"
      u"    if i in (5, 40, 69): s.append(1000 + i)\n"
      u"def text(s, i):\n"
      u"    if i == 33: s[40] = 'forty'\n"
      u"def empty(s, i):\n"
      u"    while i == 50 and len(s): del s[len(s) - 1]\n"
      u"out = []\n"
      u"for change in (ahead, drop, grow, text, empty):\n"
      u"    mine = list(range(70))\n"
      u"    for k in range(len(items) - 1, -1, -1): del items[k]\n"
      u"    for k in range(70): items.append(k)\n"
      u"    got, want = trace(items, change), trace(mine, change)\n"
      u"    out.append(change.__name__ + (' ok' if got == want else f' {got} != {want}'))\n"
      u"return ' '.join(out)\n",
      variables({{u"items", items}})));
  EXPECT_EQ(answer, "ahead ok drop ok grow ok text ok empty ok");
}

TEST(ListIteratorTest, AnErrorItemRaises) {
  // The middle item is an Error value. The loop reads 1, then the Error is raised, so evaluate
  // returns an error carrying the Error's text rather than a list.
  const List_Generic items(Type::untyped(), {Integer(1), Error(String(u"a broken item")), Integer(3)});
  EXPECT_EQ(message_of(run(u"seen = []\nfor x in items:\n    seen.append(x)\nreturn seen", variables({{u"items", items}}))),
            "a broken item");
}

}  // namespace
}  // namespace vesk::python
