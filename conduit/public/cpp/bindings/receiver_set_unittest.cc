// A set of Calculator receivers, each with a name as its context.

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/task/run_loop.h"
#include "base/task/single_thread_executor.h"
#include "base/test/run_until_idle.h"
#include "conduit/core/test/process_node.h"
#include "conduit/public/cpp/bindings/receiver_set.h"
#include "conduit/public/cpp/bindings/test/calculator.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

using base::test::RunUntilIdle;

using test::Calculator;
using test::CalculatorTraits;

// Binds a test Calculator receiver and uses the address of its own string as the context. That
// pointer stays valid for as long as the state lives.
class CalculatorState : public ReceiverSetBase::ReceiverState {
 public:
  CalculatorState(Calculator* impl, PendingInterfaceReceiver pending,
                  std::string context)
      : receiver_(impl), context_(std::move(context)) {
    receiver_.Bind(std::move(pending));
  }
  const void* GetContext() const override { return &context_; }
  void InstallDispatchHooks(
      std::unique_ptr<MessageFilter> filter,
      base::OnceCallback<void(uint32_t, const std::string&)> on_disconnect)
      override {
    // The set's filter goes on the receiver and its disconnect callback on the endpoint client, as
    // `InstallDispatchHooks` requires.
    receiver_.state().SetFilter(std::move(filter));
    receiver_.state().endpoint_client()->set_disconnect_with_reason_handler(
        std::move(on_disconnect));
  }
  void FlushForTesting() override {}
  void ResetWithReason(uint32_t reason, const std::string& text) override {
    receiver_.ResetWithReason(reason, text);
  }

 private:
  test::Receiver<CalculatorTraits> receiver_;
  const std::string context_;
};

// Answers each call with the id of the receiver it came through, and
// notes its context.
class SetCalculator : public Calculator {
 public:
  explicit SetCalculator(ReceiverSet<std::string>* set) : set_(set) {}
  void Add(int32_t, base::OnceCallback<void(int32_t)> reply) override {
    // `current_context()` is dereferenced without a check, which relies on this running inside a
    // dispatch of a receiver in the set.
    seen.push_back(*set_->current_context());
    // The reply is the receiver id cast to int32, so the first receiver answers 1.
    std::move(reply).Run(static_cast<int32_t>(set_->current_receiver()));
  }
  void AddSync(int32_t value,
               base::OnceCallback<void(int32_t)> reply) override {
    Add(value, std::move(reply));
  }
  void SetObserver(PendingInterfaceRemote) override {}
  void Hangup(uint32_t) override {}

  std::vector<std::string> seen;

 private:
  ReceiverSet<std::string>* const set_;
};

class ReceiverSetTest : public ::testing::Test {
 protected:
  void SetUp() override { core::test::EnsureProcessNode(); }

  // A remote whose receiver joins the set under `context`.
  std::unique_ptr<test::Remote<CalculatorTraits>> Join(
      const std::string& context, ReceiverId* id) {
    // Makes a connected remote and receiver. The receiver end joins the set, and its id is written
    // to `*id`.
    test::PendingPair pair = test::MakePendingPair(Calculator::kVersion);
    *id = set_.Add(std::make_unique<CalculatorState>(
        &impl_, std::move(pair.receiver), context));
    return std::make_unique<test::Remote<CalculatorTraits>>(
        std::move(pair.remote));
  }

  // The executor is declared first, so it is built before, and destroyed after, the set and the
  // pipes that use it.
  base::SingleThreadExecutor executor_;
  ReceiverSet<std::string> set_;
  SetCalculator impl_{&set_};
};

TEST_F(ReceiverSetTest, IdsCountUpAndAreNotReused) {
  ReceiverId first = 0, second = 0, third = 0;
  auto a = Join("a", &first);
  auto b = Join("b", &second);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(set_.Remove(1));
  EXPECT_FALSE(set_.Remove(1));
  EXPECT_FALSE(set_.Remove(99));
  // Id 1 has been removed, yet the next id is 3 rather than 1. The size of 2 counts `b` and `c`.
  auto c = Join("c", &third);
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(set_.size(), 2u);
}

TEST_F(ReceiverSetTest, DispatchNamesTheReceiverAndItsContext) {
  ReceiverId first = 0, second = 0;
  auto a = Join("a", &first);
  auto b = Join("b", &second);
  int32_t id = 0;
  // `b` joined second, so its call is answered through receiver 2. `seen` records the contexts in
  // call order.
  EXPECT_TRUE((*b)->AddSync(0, &id));
  EXPECT_EQ(id, 2);
  EXPECT_TRUE((*a)->AddSync(0, &id));
  EXPECT_EQ(id, 1);
  EXPECT_EQ(impl_.seen, (std::vector<std::string>{"b", "a"}));
  // After the sync calls return, the dispatch marks have been cleared.
  EXPECT_EQ(set_.current_context(), nullptr);
  EXPECT_EQ(set_.current_receiver(), 0u);
}

// The handler sees the receiver that went, already out of the set;
// Remove and Clear run no handler.
TEST_F(ReceiverSetTest, DisconnectedReceiversLeaveBeforeTheHandler) {
  ReceiverId first = 0, second = 0, third = 0;
  auto a = Join("a", &first);
  auto b = Join("b", &second);
  auto c = Join("c", &third);
  std::vector<std::string> told;
  set_.set_disconnect_handler(base::BindRepeating(
      [](ReceiverSet<std::string>* set, std::vector<std::string>* told) {
        told->push_back(*set->current_context() + ":" +
                        std::to_string(set->current_receiver()) + ":" +
                        std::to_string(set->size()));
      },
      &set_, &told));
  // Destroying remote `b` closes its pipe, and `RunUntilIdle` lets the set see the disconnect. The
  // handler output "b:2:2" is context b, id 2, and size 2, because `b` had already left the set.
  b.reset();
  RunUntilIdle();
  EXPECT_EQ(told, std::vector<std::string>{"b:2:2"});
  EXPECT_TRUE(set_.Remove(first));
  set_.Clear();
  RunUntilIdle();
  // `Remove` and `Clear` dropped `a` and `c`, but `told` still has its single entry.
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(set_.empty());
}

}  // namespace
}  // namespace conduit
