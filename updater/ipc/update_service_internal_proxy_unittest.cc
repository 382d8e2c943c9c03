/*
 * Checks the facade's retry count and final outcome against a scripted transport. The transport
 * answers each Run or Hello with the next HRESULT from a queue and posts the answer to the current
 * sequence. Every case runs through both Run and Hello.
 */
#include "updater/ipc/update_service_internal_proxy.h"

#include <windows.h>

#include <deque>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/run_loop.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_executor.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Answers each call with the next scripted outcome, posted as the
// transport would.
class ScriptedInternalClient : public UpdateServiceInternalProxyImpl {
 public:
  explicit ScriptedInternalClient(std::deque<HRESULT> outcomes)
      : outcomes_(std::move(outcomes)) {}

  void Run(Callback callback) override { Answer(std::move(callback)); }
  void Hello(Callback callback) override { Answer(std::move(callback)); }

  int calls() const { return calls_; }

 private:
  ~ScriptedInternalClient() override = default;

  // Consumes one outcome per call, so the script must hold at least as many entries as the facade
  // makes calls. A failing HRESULT becomes the error, and a success sends none.
  void Answer(Callback callback) {
    ++calls_;
    const HRESULT outcome = outcomes_.front();
    outcomes_.pop_front();
    std::optional<RpcError> error;
    if (FAILED(outcome)) error = outcome;
    // Posting rather than running inline means each answer, and so each retry, happens in a later
    // task, and the run loop must spin for the test to finish.
    base::GetCurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), error));
  }

  std::deque<HRESULT> outcomes_;
  int calls_ = 0;
};

constexpr HRESULT kDisconnected = RPC_E_DISCONNECTED;

TEST(UpdateServiceInternalProxyTest, RetriesTransportFailuresThreeTimesInAll) {
  struct Case {
    const char* name;
    std::deque<HRESULT> outcomes;
    HRESULT result;
    int calls;
  };
  // The last case scripts a fourth S_OK that must never be reached: after three failures the
  // facade stops and reports the third error.
  const Case cases[] = {
      {"first attempt answers", {S_OK}, S_OK, 1},
      {"third attempt answers", {kDisconnected, kDisconnected, S_OK}, S_OK, 3},
      {"three failures",
       {kDisconnected, kDisconnected, kDisconnected, S_OK},
       kDisconnected,
       3},
  };
  base::SingleThreadExecutor executor;
  for (bool hello : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hello ? " (Hello)" : " (Run)"));
      auto client = base::MakeRefCounted<ScriptedInternalClient>(c.outcomes);
      auto proxy = base::MakeRefCounted<UpdateServiceInternalProxy>(client);
      // E_UNEXPECTED stays only if the completion never ran; the completion maps "no error" to
      // S_OK.
      HRESULT result = E_UNEXPECTED;
      base::RunLoop run_loop;
      auto done = base::BindOnce(
          [](HRESULT* result, base::OnceClosure quit,
             std::optional<RpcError> error) {
            *result = error.value_or(S_OK);
            std::move(quit).Run();
          },
          &result, run_loop.MakeQuitClosure());
      if (hello) {
        proxy->Hello(std::move(done));
      } else {
        proxy->Run(std::move(done));
      }
      // Spins until the completion quits the loop.
      run_loop.Run();
      EXPECT_EQ(result, c.result);
      EXPECT_EQ(client->calls(), c.calls);
    }
  }
}

}  // namespace
}  // namespace updater
