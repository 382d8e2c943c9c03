#include "base/environment.h"

#include <windows.h>

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Names carry the process id so that parallel runs never share a variable.
std::string UniqueName(const char* stem) {
  return std::string(stem) + std::to_string(::GetCurrentProcessId());
}

class EnvironmentTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& name : names_) env_->UnSetVar(name);
  }
  std::string Name(const char* stem) {
    names_.push_back(UniqueName(stem));
    return names_.back();
  }

  std::unique_ptr<Environment> env_ = Environment::Create();
  std::vector<std::string> names_;
};

TEST_F(EnvironmentTest, SetGetAndUnset) {
  const std::string name = Name("NORV_ENV_TEST_A");
  EXPECT_FALSE(env_->GetVar(name));
  ASSERT_TRUE(env_->SetVar(name, "value \xC3\xA9"));
  EXPECT_EQ(env_->GetVar(name), "value \xC3\xA9");
  ASSERT_TRUE(env_->UnSetVar(name));
  EXPECT_FALSE(env_->GetVar(name));
}

TEST_F(EnvironmentTest, EmptyValueReadsAsAbsent) {
  const std::string name = Name("NORV_ENV_TEST_EMPTY");
  ASSERT_TRUE(env_->SetVar(name, ""));
  EXPECT_FALSE(env_->GetVar(name));
}

TEST_F(EnvironmentTest, IllFormedUtf8ComesBackReplaced) {
  const std::string name = Name("NORV_ENV_TEST_BAD");
  ASSERT_TRUE(env_->SetVar(name,
                           "a\xFF"
                           "b"));
  EXPECT_EQ(env_->GetVar(name),
            "a\xEF\xBF\xBD"
            "b");
}

// Windows reports a value of 32767 units or more as not fitting, which
// reads as absent; Wine instead answers with a copy cut to 32766 units, so
// only the longest value that fits is checked here.
TEST_F(EnvironmentTest, LongestValueThatFitsIsReturnedWhole) {
  const std::string name = Name("NORV_ENV_TEST_LONG");
  ASSERT_TRUE(env_->SetVar(name, std::string(32766, 'x')));
  EXPECT_EQ(env_->GetVar(name), std::string(32766, 'x'));
}

// The case retry is seen through names the system itself keeps apart only
// by what we set, so each case checks which spelling answered.
TEST_F(EnvironmentTest, RetriesTheOtherCaseOfTheFirstLetter) {
  const std::string upper = Name("NORV_ENV_CASE_");
  ASSERT_TRUE(env_->SetVar(upper, "upper"));
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Windows names are case-insensitive, so both spellings find the value
  // on the first read; the retry matters when the first read is empty.
  EXPECT_EQ(env_->GetVar(lower), "upper");

  // A name whose exact spelling is empty but whose upper-case spelling is
  // not cannot exist on Windows; so check the retry does not invent values
  // for names starting with other characters.
  const std::string underscore = Name("_NORV_ENV_NONE_");
  EXPECT_FALSE(env_->GetVar(underscore));
  const std::string digit = Name("9NORV_ENV_NONE_");
  EXPECT_FALSE(env_->GetVar(digit));
  EXPECT_FALSE(env_->GetVar(""));
}

}  // namespace
}  // namespace base
