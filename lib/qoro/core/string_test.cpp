/*
 * Exercises the QoroString API through table-driven gtest cases, with every string held in a
 * unique_ptr whose deleter calls qoro_string_free. The cases cover copying and moving, range edits
 * at and past the end, searches that return QORO_STRING_FAILURE, trimming with a byte set,
 * byte-wise comparison with its hash contract, and growth into a heap buffer through appends,
 * replacements and formatting. The last test checks that broken preconditions crash with the
 * failed condition. Each table loop uses SCOPED_TRACE so that a failing row names its input.
 */
#include "qoro/core/string.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/harness/qoro_test.h"

namespace {

// Frees through qoro_string_free when the unique_ptr goes out of scope; release() hands ownership
// elsewhere, as the move step does.
struct StringDeleter {
  void operator()(QoroString* string) const { qoro_string_free(string); }
};
using StringPtr = std::unique_ptr<QoroString, StringDeleter>;

// The string holds its own copy of text; the caller's pointer is not kept.
StringPtr Make(const char* text) { return StringPtr(qoro_string_alloc_set_str(text)); }

// Folds a strcmp-style result to -1, 0 or 1 so tables can compare signs only: 7 gives 1 - 0 = 1,
// and -3 gives 0 - 1 = -1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST(QoroString, CopiesAreIndependentAndMoveTakesOver) {
  StringPtr hello = Make("hello");
  StringPtr copy(qoro_string_alloc_set(hello.get()));
  // Changing the copy and then checking hello proves that alloc_set copied the content rather than
  // sharing it.
  qoro_string_push_back(copy.get(), '!');
  EXPECT_STREQ(qoro_string_get_cstr(hello.get()), "hello");
  EXPECT_STREQ(qoro_string_get_cstr(copy.get()), "hello!");
  EXPECT_EQ(qoro_string_get_char(hello.get(), 4), 'o');

  struct Case {
    size_t offset;
    size_t length;
    const char* expected;
  };
  // The rows probe set_n at the edges: {3, 10} clamps the length to the 2 remaining bytes "lo",
  // and {5, 1} has an offset equal to the size 5, which is allowed and gives an empty result.
  constexpr Case kCases[] = {{1, 3, "ell"}, {3, 10, "lo"}, {5, 1, ""}, {0, 5, "hello"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    qoro_string_set_n(copy.get(), hello.get(), c.offset, c.length);
    EXPECT_STREQ(qoro_string_get_cstr(copy.get()), c.expected);
  }
  // Source and destination are the same string; copy still holds "hello" from the last row, so
  // bytes 1 and 2 give "el".
  qoro_string_set_n(copy.get(), copy.get(), 1, 2);
  EXPECT_STREQ(qoro_string_get_cstr(copy.get()), "el");

  StringPtr target(qoro_string_alloc());
  EXPECT_TRUE(qoro_string_empty(target.get()));
  // release() is needed because qoro_string_move frees the source; otherwise the unique_ptr would
  // free it a second time.
  qoro_string_move(target.get(), hello.release());
  EXPECT_STREQ(qoro_string_get_cstr(target.get()), "hello");
  // set copies the content, so resetting target afterwards must leave copy's "hello" untouched.
  qoro_string_set(copy.get(), target.get());
  qoro_string_reset(target.get());
  EXPECT_EQ(qoro_string_size(target.get()), 0u);
  EXPECT_STREQ(qoro_string_get_cstr(copy.get()), "hello");
}

TEST(QoroString, LeftRightAndMidKeepTheirRange) {
  struct Case {
    const char* operation;
    void (*apply)(QoroString* string);
    const char* expected;
  };
  // Each row starts from "abcd" (size 4). An index equal to the size is a boundary: right 4 keeps
  // nothing and left 4 keeps everything. "mid 2 10" is right 2 ("cd") and then left 10, which
  // changes nothing because the string is shorter.
  const Case cases[] = {
      {"right 10", [](QoroString* s) { qoro_string_right(s, 10); }, ""},
      {"right 4", [](QoroString* s) { qoro_string_right(s, 4); }, ""},
      {"right 3", [](QoroString* s) { qoro_string_right(s, 3); }, "d"},
      {"right 0", [](QoroString* s) { qoro_string_right(s, 0); }, "abcd"},
      {"left 10", [](QoroString* s) { qoro_string_left(s, 10); }, "abcd"},
      {"left 4", [](QoroString* s) { qoro_string_left(s, 4); }, "abcd"},
      {"left 3", [](QoroString* s) { qoro_string_left(s, 3); }, "abc"},
      {"left 0", [](QoroString* s) { qoro_string_left(s, 0); }, ""},
      {"mid 1 2", [](QoroString* s) { qoro_string_mid(s, 1, 2); }, "bc"},
      {"mid 2 10", [](QoroString* s) { qoro_string_mid(s, 2, 10); }, "cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    StringPtr string = Make("abcd");
    c.apply(string.get());
    EXPECT_STREQ(qoro_string_get_cstr(string.get()), c.expected);
  }
}

TEST(QoroString, SearchesReportFirstPositionOrFailure) {
  StringPtr string = Make("abcabc");
  struct Case {
    const char* needle;
    size_t start;
    size_t expected;
  };
  // On "abcabc" (size 6), the start position itself is searched, so "b" from 1 finds 1. Start 6
  // equals the size, is allowed, and finds nothing.
  constexpr Case kCharCases[] = {
      {"z", 0, QORO_STRING_FAILURE},
      {"b", 0, 1},
      {"b", 1, 1},
      {"b", 2, 4},
      {"b", 5, QORO_STRING_FAILURE},
      {"a", 6, QORO_STRING_FAILURE},
  };
  for (const Case& c : kCharCases) {
    SCOPED_TRACE(testing::Message() << c.needle << " from " << c.start);
    EXPECT_EQ(qoro_string_search_char(string.get(), c.needle[0], c.start), c.expected);
  }
  // "abcabcd" is longer than the string and must fail; an empty needle from start 6 matches at 6,
  // the end position.
  constexpr Case kStrCases[] = {
      {"bc", 0, 1},
      {"bc", 2, 4},
      {"bc", 5, QORO_STRING_FAILURE},
      {"cb", 0, QORO_STRING_FAILURE},
      {"abcabcd", 0, QORO_STRING_FAILURE},
      {"", 6, 6},
  };
  for (const Case& c : kStrCases) {
    SCOPED_TRACE(testing::Message() << c.needle << " from " << c.start);
    EXPECT_EQ(qoro_string_search_str(string.get(), c.needle, c.start), c.expected);
  }
  EXPECT_TRUE(qoro_string_start_with(string.get(), "abc"));
  EXPECT_TRUE(qoro_string_start_with(string.get(), ""));
  EXPECT_FALSE(qoro_string_start_with(string.get(), "abd"));
  // A prefix longer than the string fails even though all 6 of the string's bytes agree with it.
  EXPECT_FALSE(qoro_string_start_with(string.get(), "abcabca"));
}

TEST(QoroString, TrimRemovesSetBytesAtBothEnds) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Only the ends are trimmed, so the inner tab in "a\tb" stays. An input made only of set bytes
  // and an empty input both end empty.
  constexpr Case kCases[] = {
      {"  ab \r\n", "ab"},
      {"\t a\tb \n", "a\tb"},
      {"ab", "ab"},
      {" \r\n\t ", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    StringPtr string = Make(c.input);
    // The set lists the space twice; a duplicate byte in the set has no effect.
    qoro_string_trim(string.get(), "  \n\r\t");
    EXPECT_STREQ(qoro_string_get_cstr(string.get()), c.expected);
  }
}

TEST(QoroString, ComparesBytewiseAndHashesEqualContentEqually) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // "\xff" against "a" must be positive because bytes compare as unsigned: 0xFF is above 'a'. As a
  // signed char it would be negative.
  constexpr Case kCases[] = {
      {"abc", "abd", -1},
      {"abc", "abc", 0},
      {"ab", "abc", -1},
      {"b", "abc", 1},
      {"\xff", "a", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    StringPtr a = Make(c.a);
    StringPtr b = Make(c.b);
    EXPECT_EQ(Sign(qoro_string_cmp(a.get(), b.get())), c.sign);
    EXPECT_EQ(Sign(qoro_string_cmp_str(a.get(), c.b)), c.sign);
    EXPECT_EQ(qoro_string_equal(a.get(), b.get()), c.sign == 0);
    if (c.sign == 0) {
      // Only equal strings must hash equally; unequal strings may collide, so they are not
      // checked.
      EXPECT_EQ(qoro_string_hash(a.get()), qoro_string_hash(b.get()));
    }
  }
  // A zero byte is content like any other.
  StringPtr with_zero = Make("ab");
  // push_back stores the zero byte as content, so the size becomes 3. With an equal prefix, the
  // longer string compares greater.
  qoro_string_push_back(with_zero.get(), '\0');
  StringPtr plain = Make("ab");
  EXPECT_EQ(qoro_string_size(with_zero.get()), 3u);
  EXPECT_FALSE(qoro_string_equal(with_zero.get(), plain.get()));
  EXPECT_GT(qoro_string_cmp(with_zero.get(), plain.get()), 0);
}

TEST(QoroString, EditsGrowPastTheShortStorage) {
  // 36 bytes, appended one at a time so the string must leave its in-object storage partway
  // through.
  const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz";
  StringPtr string = Make("ab");
  for (char c : long_text) {
    qoro_string_push_back(string.get(), c);
  }
  EXPECT_EQ(qoro_string_get_cstr(string.get()), "ab" + long_text);

  // Replaces "b01" (3 bytes at position 1) with a 29-byte text, growing the string in the middle;
  // the kept tail is long_text from index 2.
  qoro_string_replace_at(string.get(), 1, 3, "-replaced-with-a-longer-text-");
  EXPECT_EQ(qoro_string_get_cstr(string.get()),
            "a-replaced-with-a-longer-text-" + long_text.substr(2));
  // Position 0 with the whole length is the largest range allowed; it shrinks the string to one
  // byte.
  qoro_string_replace_at(string.get(), 0, qoro_string_size(string.get()), "x");
  EXPECT_STREQ(qoro_string_get_cstr(string.get()), "x");

  StringPtr tail = Make(long_text.c_str());
  qoro_string_cat(string.get(), tail.get());
  qoro_string_cat_str(string.get(), "?");
  EXPECT_EQ(qoro_string_get_cstr(string.get()), "x" + long_text + "?");
  // In "x" + long_text + "?", 'z' sits at index 36, which equals long_text.size().
  EXPECT_EQ(qoro_string_search_str(string.get(), "z?", 0), long_text.size());
}

TEST(QoroString, FormattingGrowsPastTheShortStorage) {
  // Into a fresh string: a text that fits its short storage, one over, and a long one (formatted
  // again into the grown buffer).
  for (size_t length : {15u, 16u, 40u}) {
    // Each row is length - 2 'x's followed by "07" from "%02d", so the returned count equals
    // length; for example, 16 is 14 x's plus 2 digits.
    SCOPED_TRACE(length);
    const std::string text(length - 2, 'x');
    StringPtr string(qoro_string_alloc());
    EXPECT_EQ(qoro_string_printf(string.get(), "%s%02d", text.c_str(), 7),
              static_cast<int>(length));
    EXPECT_EQ(qoro_string_get_cstr(string.get()), text + "07");
  }

  const std::string long_text = "0123456789abcdefghijklmnopqrstuvwxyz";
  StringPtr string = Make(long_text.c_str());
  // A shorter text replaces the content in the buffer the string already has.
  EXPECT_EQ(qoro_string_printf(string.get(), "%03d", 7), 3);
  EXPECT_STREQ(qoro_string_get_cstr(string.get()), "007");

  // The return value is only the appended length (36), not the new total of 39.
  EXPECT_EQ(qoro_string_cat_printf(string.get(), "%s", long_text.c_str()),
            static_cast<int>(long_text.size()));
  EXPECT_EQ(qoro_string_get_cstr(string.get()), "007" + long_text);
  // An argument may point into the string it is appended to.
  qoro_string_cat_printf(string.get(), "|%s", qoro_string_get_cstr(string.get()));
  // The argument was read as the 39-byte content before the append, so the result is that content,
  // then "|", then the same 39 bytes again.
  EXPECT_EQ(qoro_string_get_cstr(string.get()), "007" + long_text + "|007" + long_text);
}

TEST(QoroStringDeathTest, BrokenPreconditionsCrashWithTheFailedCondition) {
  StringPtr string = Make("abcd");
  // Each message is the start of the failing check: index 4 is not below size 4, and 3 + 2 exceeds
  // 4. Starts or offsets of 5 exceed the size, although 4 would be allowed.
  EXPECT_QORO_CRASH(qoro_string_get_char(string.get(), 4), "index < ");
  EXPECT_QORO_CRASH(qoro_string_replace_at(string.get(), 3, 2, "x"), "length <= ");
  EXPECT_QORO_CRASH(qoro_string_search_char(string.get(), 'a', 5), "start <= ");
  EXPECT_QORO_CRASH(qoro_string_set_n(string.get(), string.get(), 5, 1), "offset <= ");
  // A null string fails the generic check rather than a named condition.
  EXPECT_QORO_CRASH(qoro_string_size(nullptr), "qoro_check failed");
}

}  // namespace
