// Property output: key building, value text or format, and misuse.
#include "toolbox_r5k/property.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/qoro_test.h"

namespace {

struct Pair {
  std::string key;
  std::string value;
  bool last;
};

// Copies both texts into a Pair, since the callback may see them only during the call; `context`
// is the vector given to with_context.
void collect(const char* key, const char* value, bool last, void* context) {
  static_cast<std::vector<Pair>*>(context)->push_back({key, value, last});
}

// Runs `body` with a context whose pairs land in `pairs`.
template <typename Body>
void with_context(char sep, std::vector<Pair>* pairs, Body body) {
  qoro_test_run([&] {
    // Fields in declaration order: the key and value buffers, the collecting callback, the
    // separator, `last` false, and the pairs vector as context.
    PropertyValueContext ctx = {
        qoro_string_alloc(), qoro_string_alloc(), collect, sep, false, pairs};
    body(&ctx);
    qoro_string_free(ctx.key);
    qoro_string_free(ctx.value);
  });
}

TEST(Property, KeyPartsJoinWithSeparator) {
  struct Case {
    char sep;
    const char* key;
  };
  constexpr Case kCases[] = {
      {'_', "sl_firmware_commit"}, {'.', "sl.firmware.commit"}, {'\0', "slfirmwarecommit"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    std::vector<Pair> pairs;
    with_context(c.sep, &pairs, [](PropertyValueContext* ctx) {
      // Three key parts, then the value text, since `fmt` is null.
      property_value_out(ctx, nullptr, 3, "sl", "firmware", "commit", "abc123");
      // A single part gets no separator, whatever `sep` is.
      property_value_out(ctx, nullptr, 1, "single", "v");
    });
    ASSERT_EQ(pairs.size(), 2U);
    EXPECT_EQ(pairs[0].key, c.key);
    EXPECT_EQ(pairs[0].value, "abc123");
    EXPECT_EQ(pairs[1].key, "single");
  }
}

TEST(Property, ValueFromTextOrFormatAndLastFlag) {
  std::vector<Pair> pairs;
  with_context('_', &pairs, [](PropertyValueContext* ctx) {
    // With `fmt` null the value is taken as text, so "%d" stays literal.
    property_value_out(ctx, nullptr, 2, "a", "b", "%d is not formatted");
    // The format's arguments follow the key parts: 7, "x" and 0xA give "7/x/0a".
    property_value_out(ctx, "%d/%s/%02x", 2, "c", "d", 7, "x", 0xA);
    // The buffers are reused: a shorter pair leaves nothing of the longer one.
    ctx->last = true;
    // `last` is set just before the final pair, so only that pair reports true.
    property_value_out(ctx, "%d", 1, "e", 0);
  });
  ASSERT_EQ(pairs.size(), 3U);
  EXPECT_EQ(pairs[0].value, "%d is not formatted");
  EXPECT_EQ(pairs[1].key, "c_d");
  EXPECT_EQ(pairs[1].value, "7/x/0a");
  EXPECT_EQ(pairs[2].key, "e");
  EXPECT_EQ(pairs[2].value, "0");
  EXPECT_FALSE(pairs[0].last);
  EXPECT_FALSE(pairs[1].last);
  EXPECT_TRUE(pairs[2].last);
}

using PropertyDeathTest = testing::Test;

TEST(PropertyDeathTest, MisuseCrashes) {
  std::vector<Pair> pairs;
  // The four crashes in order: a null context, zero key parts, a null second key part, and a null
  // value text after one part.
  EXPECT_QORO_CRASH(qoro_test_run([] { property_value_out(nullptr, nullptr, 1, "k", "v"); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(
      with_context(
          '_', &pairs, [](PropertyValueContext* ctx) { property_value_out(ctx, nullptr, 0, "v"); }),
      "qoro_check failed");
  EXPECT_QORO_CRASH(with_context('_',
                                 &pairs,
                                 [](PropertyValueContext* ctx) {
                                   property_value_out(ctx, nullptr, 2, "k", nullptr, "v");
                                 }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(with_context('_',
                                 &pairs,
                                 [](PropertyValueContext* ctx) {
                                   property_value_out(ctx, nullptr, 1, "k", nullptr);
                                 }),
                    "qoro_check failed");
}

}  // namespace
