// Log levels, handlers and the exact line format.
#include "qoro/core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/qoro_test.h"

namespace {

// The name prefixes each captured write, so tests can tell which handler received it and in what
// order.
struct Capture {
  std::string name;
  std::vector<std::string>* calls;
};

void capture_handler(const uint8_t* data, size_t size, void* context) {
  auto* capture = static_cast<Capture*>(context);
  capture->calls->push_back(capture->name + ":" +
                            std::string(reinterpret_cast<const char*>(data), size));
}

TEST(Log, LineIsHeaderMessageAndLineEndInThreeWrites) {
  std::vector<std::string> calls;
  Capture capture{"A", &calls};
  qoro_test_run([&] {
    ASSERT_TRUE(qoro_log_add_handler(QoroLogHandler{capture_handler, &capture}));
    QORO_LOG_W("Tag", "value %d", 42);
    qoro_log_remove_handler(QoroLogHandler{capture_handler, &capture});
  });
  // One line reaches the handler as three writes: header, message, then CR LF.
  ASSERT_EQ(calls.size(), 3U);
  // tick, space, colour, "[W][Tag] ", colour reset
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      calls[0], testing::internal::RE("A:[0-9]+ \x1b\\[0;33m\\[W\\]\\[Tag\\] \x1b\\[0m")))
      << calls[0];
  EXPECT_EQ(calls[1], "A:value 42");
  EXPECT_EQ(calls[2], "A:\r\n");
}

TEST(Log, LevelsFilterBeforeFormatting) {
  std::vector<std::string> calls;
  Capture capture{"A", &calls};
  qoro_test_run([&] {
    qoro_log_add_handler(QoroLogHandler{capture_handler, &capture});
    QoroLogLevel saved = qoro_log_get_level();
    qoro_log_set_level(QoroLogLevelInfo);
    // A Debug line is not formatted: a bogus pointer for %s is never read.
    QORO_LOG_D("Tag", "%s", reinterpret_cast<const char*>(4));
    EXPECT_TRUE(calls.empty());
    QORO_LOG_I("Tag", "info");
    EXPECT_EQ(calls.size(), 3U);
    // Default and None lines are always written.
    qoro_log_set_level(QoroLogLevelError);
    // None (1) is at or below Error (2), so the line passes the filter.
    qoro_log_print_format(QoroLogLevelNone, "Tag", "none");
    EXPECT_EQ(calls.size(), 6U);
    // None has no style, so its letter is a blank.
    EXPECT_NE(calls[3].find("[ ][Tag]"), std::string::npos);
    // Default means Info.
    qoro_log_set_level(QoroLogLevelDefault);
    EXPECT_EQ(qoro_log_get_level(), QoroLogLevelInfo);
    qoro_log_set_level(saved);
    qoro_log_remove_handler(QoroLogHandler{capture_handler, &capture});
  });
}

TEST(Log, HandlersAreUniqueAndNewestFirst) {
  std::vector<std::string> calls;
  Capture a{"A", &calls};
  Capture b{"B", &calls};
  qoro_test_run([&] {
    EXPECT_TRUE(qoro_log_add_handler(QoroLogHandler{capture_handler, &a}));
    // The same callback and context pair is refused.
    EXPECT_FALSE(qoro_log_add_handler(QoroLogHandler{capture_handler, &a}));
    EXPECT_TRUE(qoro_log_add_handler(QoroLogHandler{capture_handler, &b}));
    qoro_log_puts("x");
    EXPECT_TRUE(qoro_log_remove_handler(QoroLogHandler{capture_handler, &a}));
    EXPECT_TRUE(qoro_log_remove_handler(QoroLogHandler{capture_handler, &b}));
    EXPECT_FALSE(qoro_log_remove_handler(QoroLogHandler{capture_handler, &b}));
    qoro_log_puts("y");
  });
  // B comes first because handlers are added at the head; "y" reaches no handler.
  EXPECT_EQ(calls, (std::vector<std::string>{"B:x", "A:x"}));
}

TEST(Log, NumbersAndLevelNames) {
  std::vector<std::string> calls;
  Capture capture{"", &calls};
  qoro_test_run([&] {
    qoro_log_add_handler(QoroLogHandler{capture_handler, &capture});
    qoro_log_putu32(0);
    // The largest value uses every byte of the decimal buffer.
    qoro_log_putu32(4294967295U);
    qoro_log_puthex32(0);
    qoro_log_puthex32(255);
    qoro_log_puthex32(0xDEADBEEF);
    qoro_log_remove_handler(QoroLogHandler{capture_handler, &capture});
  });
  // Hex output is lower case, with no prefix and no leading zeros.
  EXPECT_EQ(calls, (std::vector<std::string>{":0", ":4294967295", ":0", ":ff", ":deadbeef"}));

  struct Case {
    const char* text;
    bool found;
    QoroLogLevel level;
  };
  constexpr Case kCases[] = {{"warn", true, QoroLogLevelWarn},
                             {"trace", true, QoroLogLevelTrace},
                             {"default", true, QoroLogLevelDefault},
                             {"Warn", false, {}},
                             {"warning", false, {}},
                             {"", false, {}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    QoroLogLevel level = QoroLogLevelNone;
    EXPECT_EQ(qoro_log_level_from_string(c.text, &level), c.found);
    if (c.found) {
      EXPECT_EQ(level, c.level);
      const char* name = nullptr;
      EXPECT_TRUE(qoro_log_level_to_string(c.level, &name));
      EXPECT_STREQ(name, c.text);
    }
  }
}

// Runs as a thread handler and, for "held", simulates an interrupt while this thread still owns
// the log mutex.
void interrupting_handler(const uint8_t* data, size_t size, void* context) {
  capture_handler(data, size, context);
  if (std::string(reinterpret_cast<const char*>(data), size) == "held") {
    // This thread holds the log mutex while its handlers run: an interrupt's text is dropped.
    qoro_test_run_as_isr([] { qoro_log_puts("dropped"); });
  }
}

TEST(Log, InterruptOutputIsDroppedWhileAThreadHoldsTheLog) {
  std::vector<std::string> calls;
  Capture capture{"", &calls};
  qoro_test_run([&] { qoro_log_add_handler(QoroLogHandler{interrupting_handler, &capture}); });
  // No thread holds the log mutex here, so the interrupt's text is delivered.
  qoro_test_run_as_isr([] { qoro_log_puts("free"); });
  qoro_test_run([&] {
    qoro_log_puts("held");
    qoro_log_remove_handler(QoroLogHandler{interrupting_handler, &capture});
  });
  // "dropped" is missing: it was written while the thread held the mutex.
  EXPECT_EQ(calls, (std::vector<std::string>{":free", ":held"}));
}

using LogDeathTest = testing::Test;

TEST(LogDeathTest, MisuseCrashes) {
  // 7 is one past Trace.
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_log_set_level(static_cast<QoroLogLevel>(7)); }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] {
                      qoro_log_add_handler(QoroLogHandler{nullptr, nullptr});
                    }),
                    "qoro_check failed");
  EXPECT_QORO_CRASH(qoro_test_run([] { qoro_log_puts(nullptr); }), "qoro_check failed");
}

}  // namespace
