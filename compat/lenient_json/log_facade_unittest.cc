/*
 * Tests the facade through a recording sink that the fixture installs before each test and then
 * swaps back for the previous sink; recorded messages live in a function-local static vector
 * cleared in SetUp.
 */
#include "compat/lenient_json/log_facade.h"

#include <string>
#include <utility>
#include <vector>

#include "compat/lenient_json/lenient_json.h"
#include "gtest/gtest.h"

namespace lenient_json {
namespace {

std::vector<std::pair<LogLevel, std::string>>& Messages() {
  static std::vector<std::pair<LogLevel, std::string>> messages;
  return messages;
}

void RecordingSink(LogLevel level, std::string_view message) {
  Messages().emplace_back(level, std::string(message));
}

class LogFacadeTest : public testing::Test {
 protected:
  void SetUp() override {
    Messages().clear();
    previous_ = SetLogSink(&RecordingSink);
  }
  void TearDown() override { SetLogSink(previous_); }

  LogSink previous_ = nullptr;
};

TEST_F(LogFacadeTest, SinkReceivesMessagesUntilRemoved) {
  EXPECT_TRUE(IsLogEnabled());
  Log(LogLevel::kWarning, "one");
  // SetLogSink returns the sink it replaces, so this removes the recorder and confirms it was
  // installed.
  EXPECT_EQ(SetLogSink(nullptr), &RecordingSink);
  EXPECT_FALSE(IsLogEnabled());
  Log(LogLevel::kError, "dropped");
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].first, LogLevel::kWarning);
  EXPECT_EQ(Messages()[0].second, "one");
}

TEST_F(LogFacadeTest, ParseErrorsAreLoggedWithTheirPosition) {
  Callbacks callbacks{};
  callbacks.list_append_list = [](void* list) { return list; };
  EXPECT_FALSE(Parse("[\n ]]", ParseOptions(), callbacks, nullptr, nullptr));
  ASSERT_EQ(Messages().size(), 1u);
  EXPECT_EQ(Messages()[0].first, LogLevel::kDebug);
  EXPECT_EQ(
      Messages()[0].second,
      "JSON parse error at line 2, column 3: Unexpected data after the root "
      "value.");
}

}  // namespace
}  // namespace lenient_json
