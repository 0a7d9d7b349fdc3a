/*
 * Checks the String value type and the UTF-8/UTF-16 conversion functions with gtest cases, most of
 * them tables of inputs and expected outputs run in a loop. Conversions are checked in both
 * directions, including how malformed input turns into U+FFFD. String is checked as a handle to an
 * immutable text object with value equality, hashing, ordering and one shared empty object. The
 * text operations (search, replace, split, slice, trim, placeholder filling) and calls made by
 * name through the String class follow, and live_object_count confirms that handles release their
 * objects.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vesk/vesk.hpp"

namespace vesk {
namespace {

TEST(StringUtf, RoundTripsThroughUtf16) {
  struct round_trip {
    std::string utf8;
    std::u16string utf16;
  };
  // Each pair must convert both ways, so every UTF-8 entry is a well-formed encoding of its UTF-16
  // text; the empty pair checks that nothing is added to an empty input.
  const std::vector<round_trip> cases = {
      {"", u""},
      {"plain ascii", u"plain ascii"},
      {"h\xc3\xa9llo", u"h\u00e9llo"},
      {"\xe6\x97\xa5\xe6\x9c\xac", u"\u65e5\u672c"},
      {"a\xf0\x9f\x98\x80z", u"a\U0001F600z"},  // outside the BMP: a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(String::fromUTF8(c.utf8), c.utf16) << c.utf8;
  }
  // length() counts UTF-16 code units, not characters: a and z plus the two surrogates of U+1F600
  // make 4.
  EXPECT_EQ(String::fromUTF8("a\xf0\x9f\x98\x80z").length(), 4U);
}

TEST(StringUtf, InvalidUtf8BecomesReplacementCharacters) {
  // In every case here a malformed sequence yields one U+FFFD in place of its bytes, and decoding
  // then resumes, so the valid characters on either side survive.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"\xff", u"\uFFFD"},
      {"a\x80z", u"a\uFFFDz"},                // stray continuation byte
      {"abc\xe6\x97", u"abc\uFFFD"},          // truncated at the end
      {"\xe6\x97z", u"\uFFFDz"},              // truncated before another character
      {"\xc0\xaf", u"\uFFFD"},                // overlong encoding
      {"\xed\xa0\x80", u"\uFFFD"},            // an encoded surrogate
      {"\xc3\xa9\xff\xc3\xa9", u"\u00e9\uFFFD\u00e9"},
  };
  for (const auto& [utf8, expected] : cases) EXPECT_EQ(utf8_to_utf16(utf8), expected) << testing::PrintToString(utf8);
}

// Any surrogate without its partner becomes the three-byte replacement encoding held in
// replacement; a low surrogate before a high one is no pair, so it yields two replacements.
TEST(StringUtf, UnpairedSurrogatesBecomeReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::vector<std::pair<std::u16string, std::string>> cases = {
      {std::u16string{u'a', 0xd800, u'b'}, "a" + replacement + "b"},
      {std::u16string{0xdc00}, replacement},
      {std::u16string{u'x', 0xd83d}, "x" + replacement},               // high surrogate at the end
      {std::u16string{0xde00, 0xd83d}, replacement + replacement},     // pair in the wrong order
  };
  for (const auto& [utf16, expected] : cases) EXPECT_EQ(utf16_to_utf8(utf16), expected);
}

TEST(StringValue, EqualityHashAndOrderFollowTheText) {
  // Two separately made handles to equal text are distinct objects (same is false) yet equal with
  // equal hashes, so either can stand for the other as a key.
  const String a = String::fromUTF8("abc");
  const String b(u"abc");
  EXPECT_FALSE(a.same(b));
  EXPECT_TRUE(a.get()->equals(*b.get()));
  EXPECT_EQ(a.get()->hash_value(), b.get()->hash_value());
  EXPECT_FALSE(a.get()->equals(*String(u"abd").get()));

  // Code unit order: a surrogate (U+D83D...) sorts before U+FFFD.
  EXPECT_EQ(String(u"\U0001F600").get()->compare_value(*String(u"\uFFFD").get()), std::partial_ordering::less);
  // A proper prefix orders before the longer text.
  EXPECT_EQ(String(u"ab").get()->compare_value(*String(u"abc").get()), std::partial_ordering::less);
  // Comparing with a value of another type gives unordered rather than an error.
  EXPECT_EQ(a.get()->compare_value(*Integer(1).get()), std::partial_ordering::unordered);
  EXPECT_EQ(a.get()->display_text(), u"abc");
  EXPECT_TRUE(a.get()->is_immutable());
}

TEST(StringValue, EmptyTextIsOneSharedObject) {
  // Every way of producing empty text here, including slicing a non-empty text at its end, returns
  // the same object.
  EXPECT_TRUE(String().same(String(u"")));
  EXPECT_TRUE(String().same(String::fromUTF8("")));
  EXPECT_TRUE(String().same(String(u"abc").sliced(3)));
}

// Lengths on both sides of every step of the string memory, made on this
// thread and dropped here or on another one.
TEST(StringValue, TextsOfEveryLengthKeepTheirUnits) {
  // Position i holds 0x3042 + i when i is a multiple of 3, else a letter counted from a; for
  // length 4 that is 0x3042, b, c, 0x3045. The largest unit, 0x3042 + 129, stays below the
  // surrogate range, so every text is valid.
  const auto text_of_length = [](std::size_t length) {
    std::u16string text;
    for (std::size_t i = 0; i < length; ++i) text += static_cast<char16_t>(i % 3 == 0 ? 0x3042 + i : u'a' + i % 26);
    return text;
  };
  const std::int64_t before = live_object_count();
  std::vector<String> here;
  std::vector<String> there;
  // The 130 texts, lengths 1 to 130, go alternately to the two vectors, 65 each, so lengths on
  // either side of any size step land in both.
  for (std::size_t length = 1; length <= 130; ++length) {
    (length % 2 == 0 ? here : there).emplace_back(text_of_length(length));
  }
  // Each non-empty String counts as exactly one live object, so 130 texts raise the count by 130.
  EXPECT_EQ(live_object_count(), before + 130);
  for (const std::vector<String>* strings : {&here, &there}) {
    // Regenerating the expected text from the stored length checks that every unit survived
    // storage.
    for (const String& text : *strings) EXPECT_EQ(text, text_of_length(text.length())) << text.length();
  }
  // The vector is moved into the thread and cleared there, so those strings are released on
  // another thread; join makes that finish before the count is read.
  std::thread([dropped = std::move(there)]() mutable { dropped.clear(); }).join();
  here.clear();
  // Returning to the starting count means every object was freed, whichever thread dropped its
  // last handle.
  EXPECT_EQ(live_object_count(), before);
}

TEST(StringValue, HandlesReadTheirTextInPlaceOrAsACopy) {
  // filled makes text of the given length and hands the writer a span of exactly that many units
  // to fill; here out.size() is 10.
  const String digits = String::filled(10, [](std::span<char16_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(u'0' + i);
  });
  // view() reads the units in place while str() returns a std::u16string copy; both must match.
  EXPECT_EQ(digits.view(), u"0123456789");
  EXPECT_EQ(digits.str(), u"0123456789");
  // For length 0 filled returns the shared empty object without calling the writer, which would
  // record a failure.
  EXPECT_TRUE(String::filled(0, [](std::span<char16_t>) { ADD_FAILURE() << "nothing to write"; }).same(String()));

  // A moved-from handle reads as the empty text.
  String source = digits;
  const String target = std::move(source);
  // Moving hands over the same object rather than copying the text.
  EXPECT_TRUE(target.same(digits));
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(source.view().empty() && source.str().empty());
}

TEST(StringValue, CastAcceptsOnlyStrings) {
  // cast gives a true result only when the object is a String; an empty handle, an Integer and a
  // ByteArray holding the same letter all fail.
  EXPECT_TRUE(String::cast(String(u"x")));
  EXPECT_FALSE(String::cast(Any()));
  EXPECT_FALSE(String::cast(Integer(1)));
  EXPECT_FALSE(String::cast(ByteArray("x")));
}

TEST(StringOps, Searching) {
  const String text(u"abcabc");
  EXPECT_TRUE(text.startsWith(u"abc"));
  EXPECT_FALSE(text.startsWith(u"bc"));
  EXPECT_TRUE(text.endsWith(u"bc"));
  EXPECT_TRUE(text.contains(u"ca"));
  EXPECT_FALSE(text.contains(u"cb"));
  // Positions count UTF-16 code units; a start of 2 skips the match at 1 and finds the one at 4.
  EXPECT_EQ(text.indexOf(u"bc"), 1U);
  EXPECT_EQ(text.indexOf(u"bc", 2), 4U);
  // A start beyond the text gives npos rather than failing.
  EXPECT_EQ(text.indexOf(u"bc", 99), std::u16string::npos);
  EXPECT_EQ(text.lastIndexOf(u"bc"), 4U);
  EXPECT_EQ(text.lastIndexOf(u"x"), std::u16string::npos);
}

TEST(StringOps, Replace) {
  struct replace_case {
    std::u16string text, from, to, expected;
  };
  // Matches are replaced left to right and scanning resumes after each one: in aaa the aa at 0
  // becomes b and the remaining a cannot match, giving ba. An empty search text leaves the text
  // unchanged.
  const std::vector<replace_case> cases = {
      {u"a-b-c", u"-", u"+", u"a+b+c"},
      {u"aaa", u"aa", u"b", u"ba"},  // left to right, without overlap
      {u"abc", u"", u"x", u"abc"},   // nothing to look for
      {u"abc", u"x", u"y", u"abc"},
      {u"abab", u"ab", u"", u""},
      {u"x", u"x", u"xx", u"xx"},    // the replacement is not searched again
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.text).replace(c.from, c.to), c.expected) << utf16_to_utf8(c.text);
  }
}

TEST(StringOps, Split) {
  struct split_case {
    std::u16string text, separator;
    std::vector<std::u16string> expected;
  };
  // Each case yields one more part than separators found, so a trailing separator gives a final
  // empty part, empty text gives one empty part and ,, gives three. An empty separator never
  // matches and returns the whole text.
  const std::vector<split_case> cases = {
      {u"a\nb\n", u"\n", {u"a", u"b", u""}},
      {u"a, b", u", ", {u"a", u"b"}},
      {u"abc", u"", {u"abc"}},
      {u"", u",", {u""}},
      {u",,", u",", {u"", u"", u""}},
      {u"abc", u"x", {u"abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> parts;
    // Each part is a String; str() copies it out for the comparison.
    for (const String& part : String(c.text).split(c.separator)) parts.push_back(part.str());
    EXPECT_EQ(parts, c.expected) << utf16_to_utf8(c.text);
  }
}

TEST(StringOps, SlicedClampsToTheText) {
  struct slice_case {
    std::size_t position, count;
    std::u16string expected;
  };
  // A start past the end gives empty text and a count past the end stops at the last unit: from 3
  // with count 99, hello gives lo.
  const std::vector<slice_case> cases = {
      {0, std::u16string::npos, u"hello"},
      {1, 3, u"ell"},
      {3, 99, u"lo"},
      {5, 1, u""},
      {99, 2, u""},
      {2, 0, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(String(u"hello").sliced(c.position, c.count), c.expected) << c.position;
}

TEST(StringOps, TrimmedRemovesUnicodeWhiteSpace) {
  // Trimming removes Unicode white space such as no-break space, the U+2000 to U+200A spaces, the
  // line and paragraph separators and the ideographic space, not only ASCII; U+200B is kept.
  const std::vector<std::pair<std::u16string, std::u16string>> cases = {
      {u" \t\n\v\f\rx y\r\n", u"x y"},
      {u"\u00a0\u2000\u200ax\u2028\u2029\u3000", u"x"},
      {u"\u200bx", u"\u200bx"},  // zero width space is no white space
      {u" \t ", u""},
      {u"", u""},
      {u"x", u"x"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(String(text).trimmed(), expected) << utf16_to_utf8(text);
}

TEST(StringOps, ArgFillsPlaceholdersInOrder) {
  // Each {} takes the next argument's text in order: Float 3.0 prints as 3.0 and Integer 1 as 1.
  EXPECT_EQ(String(u"{} + {} = {}").arg(Integer(1), String(u"two"), Float(3.0)), u"1 + two = 3.0");
  // Placeholders left over when arguments run out stay as written, and surplus arguments are
  // ignored.
  EXPECT_EQ(String(u"{} and {}").arg(String(u"x")), u"x and {}");
  EXPECT_EQ(String(u"only {}").arg(Integer(1), Integer(2)), u"only 1");
  EXPECT_EQ(String(u"no placeholder").arg(Integer(1)), u"no placeholder");
  EXPECT_EQ(String(u"{}{}").arg(String(u"{}"), Integer(5)), u"{}5");  // inserted text is not filled again
  // Only the exact pair {} is a placeholder; { } and a lone { stay.
  EXPECT_EQ(String(u"{ }{").arg(Integer(1)), u"{ }{");
}

TEST(StringClass, MembersWorkThroughTheClass) {
  // The String class reports its name, carries trait_value and is the class of a String value.
  const Class_Generic cls = String::getClass();
  EXPECT_EQ(cls.name(), u"String");
  EXPECT_TRUE(cls.hasTrait(trait_value));
  EXPECT_TRUE(raw_class_of(String(u"x")).is(cls));

  // The length property counts code units, so a plus the surrogate pair of U+1F600 gives 3.
  const Any length = String(u"a\U0001F600").propertyValue(property_ident_untyped::literal("length"));
  ASSERT_TRUE(Integer::cast(length)) << display(length).toUTF8();
  EXPECT_EQ(Integer::cast(length)->value(), 3);

  // A method found by name takes the receiver as its first argument, followed by the method's own
  // arguments.
  const auto replace = cls.definedMethod(method_ident_untyped::literal("replace"));
  ASSERT_TRUE(replace);
  const Any replaced = replace->invokeWith({String(u"a-b"), String(u"-"), String(u"+")});
  ASSERT_TRUE(String::cast(replaced)) << display(replaced).toUTF8();
  EXPECT_EQ(*String::cast(replaced), u"a+b");

  const auto sliced = cls.definedMethod(method_ident_untyped::literal("sliced"));
  ASSERT_TRUE(sliced);
  // Called through the class with position -4 and count -1, the result is the whole text hello.
  const Any tail = sliced->invokeWith({String(u"hello"), Integer(-4), Integer(-1)});
  ASSERT_TRUE(String::cast(tail)) << display(tail).toUTF8();
  EXPECT_EQ(*String::cast(tail), u"hello");
}

}  // namespace
}  // namespace vesk
