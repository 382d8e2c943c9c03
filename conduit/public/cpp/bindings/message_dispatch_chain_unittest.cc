/*
 * Tests the dispatch chain using receivers and filters that each log their step into one shared
 * string. Comparing that string with an expected log shows both the order of calls and which steps
 * were skipped. Further tests cover a sink that destroys the chain while it handles a message, and
 * setters that replace an earlier filter.
 */
#include "conduit/public/cpp/bindings/message_dispatch_chain.h"

#include <memory>
#include <string>
#include <utility>

#include "conduit/public/cpp/bindings/message.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

// Every step appends its name to one shared log, so a test sees the order.
struct Answering : MessageReceiver {
  Answering(std::string* log, const char* name, bool answer)
      : log(log), name(name), answer(answer) {}
  bool Accept(Message*) override {
    *log += name;
    return answer;
  }
  std::string* log;
  const char* name;
  bool answer;
};

struct RecordingFilter : MessageFilter {
  RecordingFilter(std::string* log, bool will_dispatch)
      : log(log), will_dispatch(will_dispatch) {}
  bool WillDispatch(Message*) override {
    *log += "will,";
    return will_dispatch;
  }
  void DidDispatch(Message*, bool accepted) override {
    *log += accepted ? "did:true," : "did:false,";
  }
  std::string* log;
  bool will_dispatch;
};

TEST(MessageDispatchChainTest, ValidatorFilterAndSinkInOrder) {
  const struct {
    bool has_validator, validator_answer;
    bool has_filter, will_dispatch;
    bool sink_answer;
    bool expected;
    const char* expected_log;
  } cases[] = {
      // Neither validator nor filter: exactly the sink's answer.
      {false, false, false, false, true, true, "sink,"},
      {false, false, false, false, false, false, "sink,"},
      {true, false, true, true, true, false, "validator,"},
      {true, true, false, false, false, false, "validator,sink,"},
      {true, true, true, false, true, false, "validator,will,"},
      {true, true, true, true, true, true, "validator,will,sink,did:true,"},
      {false, false, true, true, false, false, "will,sink,did:false,"},
  };
  // For example, a passing validator and a rejecting WillDispatch log "validator,will,", so the
  // sink never runs and DidDispatch is skipped. With no validator, the filter still brackets the
  // sink, and DidDispatch reports the sink's false.
  for (const auto& c : cases) {
    std::string log;
    Answering sink(&log, "sink,", c.sink_answer);
    // Each case gets a fresh log and chain, so no step from an earlier case reaches the
    // comparison.
    MessageDispatchChain chain(&sink);
    if (c.has_validator) {
      chain.SetValidator(
          std::make_unique<Answering>(&log, "validator,", c.validator_answer));
    }
    if (c.has_filter)
      chain.SetFilter(std::make_unique<RecordingFilter>(&log, c.will_dispatch));
    Message message;
    EXPECT_EQ(chain.Accept(&message), c.expected) << c.expected_log;
    EXPECT_EQ(log, c.expected_log);
  }
}

// The sink destroys the chain's owner while it handles the message.
struct DestroyingSink : MessageReceiver {
  bool Accept(Message*) override {
    chain.reset();
    return true;
  }
  std::unique_ptr<MessageDispatchChain> chain;
};

struct FilterWatchingDestruction : MessageFilter {
  explicit FilterWatchingDestruction(bool* destroyed) : destroyed(destroyed) {}
  ~FilterWatchingDestruction() override { *destroyed = true; }
  bool WillDispatch(Message*) override { return true; }
  void DidDispatch(Message*, bool) override {
    // Reaching a destroyed filter would be a use after free.
    ADD_FAILURE() << "DidDispatch after the chain was destroyed";
  }
  bool* destroyed;
};

TEST(MessageDispatchChainTest, SinkThatDestroysTheChainSkipsDidDispatch) {
  bool filter_destroyed = false;
  DestroyingSink sink;
  // The sink owns the chain, so resetting its pointer inside Accept destroys the chain and its
  // filter in the middle of dispatch.
  sink.chain = std::make_unique<MessageDispatchChain>(&sink);
  sink.chain->SetFilter(
      std::make_unique<FilterWatchingDestruction>(&filter_destroyed));
  // The call goes through a raw copy because the sink clears its own pointer during the call.
  MessageDispatchChain* chain = sink.chain.get();
  Message message;
  EXPECT_TRUE(chain->Accept(&message));
  // The filter really was destroyed during Accept, yet Accept still returned the sink's true.
  EXPECT_TRUE(filter_destroyed);
}

TEST(MessageDispatchChainTest, SettersReplaceAndDestroyTheEarlierOne) {
  bool first_destroyed = false;
  bool second_destroyed = false;
  std::string log;
  Answering sink(&log, "sink,", true);
  {
    MessageDispatchChain chain(&sink);
    chain.SetFilter(
        std::make_unique<FilterWatchingDestruction>(&first_destroyed));
    chain.SetFilter(
        std::make_unique<FilterWatchingDestruction>(&second_destroyed));
    // Setting a second filter destroyed the first at once; the second lives until the chain leaves
    // scope.
    EXPECT_TRUE(first_destroyed);
    EXPECT_FALSE(second_destroyed);
  }
  EXPECT_TRUE(second_destroyed);
}

}  // namespace
}  // namespace conduit
