/*
 * Declares the reference-counted base Task and its three kinds. Task gives the queue its interface
 * (Run, Cancel, GetIds, GetType) and an intrusive count through AddRef and Release, so RefPtr can
 * hold it. Each kind keeps a reference to the UpdateEngine, its inputs as constants, and a
 * one-shot Callback that its completion path moves out. Destructors are private or protected, so a
 * task ends only through Release.
 */
#ifndef COMPONENTS_UPDATE_CLIENT_TASK_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_H_

// The units of work of the update client's queue: an update (or install),
// an update check and a ping. Each runs once and reports once through the
// completion it was made with (given the task and the result). Used on the
// client's sequence; the count is atomic so that bound steps may let go
// anywhere.

#include <string>
#include <vector>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/update_engine.h"

namespace update_client {

// Not copyable; lifetime is shared through RefPtr, as the Callback's first argument shows.
class Task {
 public:
  using Callback = base::OnceCallback<void(base::RefPtr<Task> task, Error)>;

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual void Run() = 0;
  virtual void Cancel() = 0;
  // The ids the task concerns: the given list for an update, a one-element list for the other
  // kinds.
  virtual std::vector<std::string> GetIds() const = 0;
  virtual std::string GetType() const = 0;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const {
    if (ref_count_.Decrement()) delete this;
  }

 protected:
  Task() = default;
  // Virtual so that Release's delete through a Task pointer runs the subclass destructor.
  virtual ~Task() = default;

 private:
  // Mutable so that AddRef and Release work on const tasks.
  mutable base::AtomicRefCount ref_count_;
};

class TaskUpdate : public Task {
 public:
  TaskUpdate(base::RefPtr<UpdateEngine> update_engine, bool is_foreground,
             bool is_install, const std::vector<std::string>& ids,
             CrxDataCallback crx_data_callback,
             StateChangeCallback state_callback, Callback callback);

  void Run() override;
  void Cancel() override;
  std::vector<std::string> GetIds() const override { return ids_; }
  std::string GetType() const override { return "update"; }

 private:
  ~TaskUpdate() override;
  void TaskComplete(Error error);

  const base::RefPtr<UpdateEngine> update_engine_;
  const bool is_foreground_;
  const bool is_install_;
  const std::vector<std::string> ids_;
  const CrxDataCallback crx_data_callback_;
  const StateChangeCallback state_callback_;
  // Moved out by the first TaskComplete and empty afterwards.
  Callback callback_;
  // Set by Cancel so that a later Run reports UPDATE_CANCELED instead of starting.
  bool cancelled_ = false;
  // The engine's cancel closure once Run has started the update; a no-op before that.
  base::RepeatingClosure cancel_callback_;
};

class TaskCheckForUpdate : public Task {
 public:
  TaskCheckForUpdate(base::RefPtr<UpdateEngine> update_engine,
                     const std::string& id, CrxDataCallback crx_data_callback,
                     StateChangeCallback state_callback, bool is_foreground,
                     Callback callback);

  void Run() override;
  void Cancel() override;
  std::vector<std::string> GetIds() const override { return {id_}; }
  std::string GetType() const override { return "update check"; }

 private:
  ~TaskCheckForUpdate() override;

  const base::RefPtr<UpdateEngine> update_engine_;
  const std::string id_;
  const CrxDataCallback crx_data_callback_;
  const StateChangeCallback state_callback_;
  const bool is_foreground_;
  // Moved into the engine's completion by Run, or used by Cancel before Run; empty after either.
  Callback callback_;
};

class TaskSendPing : public Task {
 public:
  TaskSendPing(base::RefPtr<UpdateEngine> update_engine,
               const CrxComponent& crx_component,
               const PingEventParams& ping_params, Callback callback);

  void Run() override;
  void Cancel() override;
  std::vector<std::string> GetIds() const override {
    return {crx_component_.app_id};
  }
  std::string GetType() const override { return "send ping"; }

 private:
  ~TaskSendPing() override;
  void TaskComplete(Error error);

  const base::RefPtr<UpdateEngine> update_engine_;
  const CrxComponent crx_component_;
  const PingEventParams ping_params_;
  // Consumed by the first TaskComplete, whether it comes from Cancel or from the engine.
  Callback callback_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_H_
