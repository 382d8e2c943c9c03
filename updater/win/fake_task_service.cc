/*
 * In-memory fakes of the Task Scheduler COM interfaces, namely the service, folders, registered
 * tasks, task definitions and their parts, all sharing one FakeTaskServiceState. Most implemented
 * methods first call state.Call("Kind.method"), which bumps a counter and returns any failure
 * injected for that name, so a test can count calls and make them fail. The state keeps folders
 * keyed by lowercased absolute path, starting with the root. The service's GetFolder works only
 * after Connect. Definitions keep their property values in per-object maps, and registering a
 * definition replaces any task of the same name in that folder. The free helpers at the end read
 * and build tasks directly without going through Call.
 */
#include "updater/win/fake_task_service.h"

#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/string_util.h"

namespace updater::test {
namespace {

using Microsoft::WRL::ComPtr;

// Folder keys and task-name matching fold ASCII letters only; other characters must match exactly.
std::wstring Lower(const std::wstring& text) {
  return base::ToLowerAsciiWide(text);
}

// A null BSTR reads as empty. The length comes from SysStringLen, so embedded NULs are kept.
std::wstring Text(BSTR bstr) {
  return bstr ? std::wstring(bstr, ::SysStringLen(bstr)) : std::wstring();
}

// The folder path of `path` (absolute) resolved below `base` (absolute).
std::wstring Resolve(const std::wstring& base, const std::wstring& path) {
  // A path with a leading backslash is already absolute and is returned unchanged. For example,
  // Resolve("\\A", "B") gives "\\A\\B".
  if (!path.empty() && path[0] == L'\\') return path;
  // The root special case avoids a double backslash: Resolve("\\", "A") gives "\\A".
  if (base == L"\\") return L"\\" + path;
  return base + L"\\" + path;
}

// "\\A\\B" gives "\\A". "\\A" has its only slash at 0 and gives "\\", the root's parent is the
// root, and a path with no backslash also maps to the root.
std::wstring ParentOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'\\');
  return slash == 0 || slash == std::wstring::npos ? L"\\"
                                                   : path.substr(0, slash);
}

}  // namespace

// IUnknown and IDispatch of one fake; `kind` prefixes the names of its
// calls in the failure and call tables. Outside the unnamed namespace, since
// the fakes the header names derive from it.
template <typename Interface>
class FakeDispatch : public Interface {
 public:
  // The state is not owned and must outlive every fake made from it. Only the pointer `kind` is
  // kept, so it must point to lasting text such as a literal.
  FakeDispatch(FakeTaskServiceState* state, const char* kind)
      : state_(state), kind_(kind) {}
  virtual ~FakeDispatch() = default;

  // Answers IUnknown, IDispatch, its own interface and whatever AlsoAnswers adds, always with the
  // same object pointer cast to Interface. That cast works for a base interface because COM
  // interfaces derive from their bases.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IDispatch) ||
        iid == __uuidof(Interface) || AlsoAnswers(iid)) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // refs_ starts at 0, so the first ComPtr that takes the new object brings it to 1. The object
  // deletes itself when Release brings the count back to 0.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The IDispatch methods are not implemented; the fakes are only ever called through their
  // vtables.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID,
                                          DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*,
                                   VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

 protected:
  virtual bool AlsoAnswers(REFIID) { return false; }
  // The counted name joins the kind and the method, as in "Trigger.get_Type". Every trigger type
  // shares the kind "Trigger" and every action type shares "Action", so one injected failure hits
  // them all.
  HRESULT Call(const char* method) {
    return state_->Call(std::string(kind_) + "." + method);
  }
  // A property that was never set returns S_OK with a null BSTR.
  HRESULT GetString(const wchar_t* name, BSTR* out) {
    const auto it = strings_.find(name);
    *out = it == strings_.end()
               ? nullptr
               : ::SysAllocStringLen(it->second.data(), it->second.size());
    return S_OK;
  }

  FakeTaskServiceState* const state_;
  const char* const kind_;
  // Values keyed by property name. Numeric, enum and VARIANT_BOOL values are all stored as long
  // long, and reading an unset number through operator[] adds a 0 entry.
  std::map<std::wstring, std::wstring> strings_;
  std::map<std::wstring, long long> numbers_;

 private:
  std::atomic<ULONG> refs_{0};
};

namespace {

// Defines a counted getter and setter for a string property, backed by strings_ under the
// property's wide name.
#define FAKE_STRING(Name)                                             \
  HRESULT STDMETHODCALLTYPE get_##Name(BSTR* value) override {        \
    if (HRESULT hr = this->Call("get_" #Name); FAILED(hr)) return hr; \
    return this->GetString(L## #Name, value);                         \
  }                                                                   \
  HRESULT STDMETHODCALLTYPE put_##Name(BSTR value) override {         \
    if (HRESULT hr = this->Call("put_" #Name); FAILED(hr)) return hr; \
    this->strings_[L## #Name] = Text(value);                          \
    return S_OK;                                                      \
  }
// Defines a counted getter and setter for a numeric property, backed by numbers_ and cast to and
// from Type. An unset value reads as 0.
#define FAKE_NUMBER(Name, Type)                                       \
  HRESULT STDMETHODCALLTYPE get_##Name(Type* value) override {        \
    if (HRESULT hr = this->Call("get_" #Name); FAILED(hr)) return hr; \
    *value = static_cast<Type>(this->numbers_[L## #Name]);            \
    return S_OK;                                                      \
  }                                                                   \
  HRESULT STDMETHODCALLTYPE put_##Name(Type value) override {         \
    if (HRESULT hr = this->Call("put_" #Name); FAILED(hr)) return hr; \
    this->numbers_[L## #Name] = static_cast<long long>(value);        \
    return S_OK;                                                      \
  }
// Defines a getter and setter that return E_NOTIMPL without counting, for properties no test reads
// or writes.
#define FAKE_UNUSED_PROPERTY(Name, Type)                                     \
  HRESULT STDMETHODCALLTYPE get_##Name(Type*) override { return E_NOTIMPL; } \
  HRESULT STDMETHODCALLTYPE put_##Name(Type) override { return E_NOTIMPL; }

class FakeRepetition : public FakeDispatch<IRepetitionPattern> {
 public:
  explicit FakeRepetition(FakeTaskServiceState* state)
      : FakeDispatch(state, "Repetition") {}
  FAKE_STRING(Interval)
  FAKE_STRING(Duration)
  FAKE_NUMBER(StopAtDurationEnd, VARIANT_BOOL)
};

// Shared by all trigger fakes; `type` is what get_Type reports.
template <typename Interface>
class FakeTriggerBase : public FakeDispatch<Interface> {
 public:
  FakeTriggerBase(FakeTaskServiceState* state, TASK_TRIGGER_TYPE2 type)
      : FakeDispatch<Interface>(state, "Trigger"), type_(type) {}

  HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* type) override {
    if (HRESULT hr = this->Call("get_Type"); FAILED(hr)) return hr;
    *type = type_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_Repetition(IRepetitionPattern** repetition) override {
    if (HRESULT hr = this->Call("get_Repetition"); FAILED(hr)) return hr;
    // Made on the first call and kept, so every later call returns the same repetition object and
    // its values persist.
    if (!repetition_) repetition_ = new FakeRepetition(this->state_);
    return repetition_.CopyTo(repetition);
  }
  HRESULT STDMETHODCALLTYPE put_Repetition(IRepetitionPattern*) override {
    return E_NOTIMPL;
  }
  FAKE_UNUSED_PROPERTY(Id, BSTR)
  FAKE_UNUSED_PROPERTY(ExecutionTimeLimit, BSTR)
  FAKE_UNUSED_PROPERTY(EndBoundary, BSTR)
  FAKE_UNUSED_PROPERTY(Enabled, VARIANT_BOOL)
  FAKE_STRING(StartBoundary)

 protected:
  // Lets code holding a logon or daily trigger QueryInterface back to ITrigger; for FakeTrigger
  // this repeats its own interface.
  bool AlsoAnswers(REFIID iid) override { return iid == __uuidof(ITrigger); }

 private:
  const TASK_TRIGGER_TYPE2 type_;
  ComPtr<FakeRepetition> repetition_;
};

class FakeTrigger : public FakeTriggerBase<ITrigger> {
 public:
  using FakeTriggerBase::FakeTriggerBase;
};

class FakeLogonTrigger : public FakeTriggerBase<ILogonTrigger> {
 public:
  explicit FakeLogonTrigger(FakeTaskServiceState* state)
      : FakeTriggerBase(state, TASK_TRIGGER_LOGON) {}
  FAKE_UNUSED_PROPERTY(Delay, BSTR)
  FAKE_STRING(UserId)
};

class FakeDailyTrigger : public FakeTriggerBase<IDailyTrigger> {
 public:
  explicit FakeDailyTrigger(FakeTaskServiceState* state)
      : FakeTriggerBase(state, TASK_TRIGGER_DAILY) {}
  FAKE_NUMBER(DaysInterval, short)
  FAKE_UNUSED_PROPERTY(RandomDelay, BSTR)
};

// Holds the triggers created through it, in creation order.
class FakeTriggerCollection : public FakeDispatch<ITriggerCollection> {
 public:
  explicit FakeTriggerCollection(FakeTaskServiceState* state)
      : FakeDispatch(state, "Triggers") {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (HRESULT hr = Call("get_Count"); FAILED(hr)) return hr;
    *count = static_cast<LONG>(triggers_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(LONG index, ITrigger** trigger) override {
    if (HRESULT hr = Call("get_Item"); FAILED(hr)) return hr;
    // Indexes are 1-based, so index 1 reads triggers_[0], and 0 or anything past the count gives
    // E_INVALIDARG.
    if (index < 1 || index > static_cast<LONG>(triggers_.size()))
      return E_INVALIDARG;
    return triggers_[index - 1].CopyTo(trigger);
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Create(TASK_TRIGGER_TYPE2 type,
                                   ITrigger** trigger) override {
    // Logon and daily types get their own fakes; any other type gets a plain FakeTrigger that
    // reports that type. The collection keeps one reference and the caller gets another.
    if (HRESULT hr = Call("Create"); FAILED(hr)) return hr;
    ComPtr<ITrigger> made;
    if (type == TASK_TRIGGER_LOGON) {
      made = new FakeLogonTrigger(state_);
    } else if (type == TASK_TRIGGER_DAILY) {
      made = new FakeDailyTrigger(state_);
    } else {
      made = new FakeTrigger(state_, type);
    }
    triggers_.push_back(made);
    return made.CopyTo(trigger);
  }
  HRESULT STDMETHODCALLTYPE Remove(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }

 private:
  std::vector<ComPtr<ITrigger>> triggers_;
};

// Shared by the action fakes; `type` is what get_Type reports, and AlsoAnswers adds IAction.
template <typename Interface>
class FakeActionBase : public FakeDispatch<Interface> {
 public:
  FakeActionBase(FakeTaskServiceState* state, TASK_ACTION_TYPE type)
      : FakeDispatch<Interface>(state, "Action"), type_(type) {}
  HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* type) override {
    if (HRESULT hr = this->Call("get_Type"); FAILED(hr)) return hr;
    *type = type_;
    return S_OK;
  }
  FAKE_UNUSED_PROPERTY(Id, BSTR)

 protected:
  bool AlsoAnswers(REFIID iid) override { return iid == __uuidof(IAction); }

 private:
  const TASK_ACTION_TYPE type_;
};

class FakeOtherAction : public FakeActionBase<IAction> {
 public:
  using FakeActionBase::FakeActionBase;
};

class FakeExecAction : public FakeActionBase<IExecAction> {
 public:
  explicit FakeExecAction(FakeTaskServiceState* state)
      : FakeActionBase(state, TASK_ACTION_EXEC) {}
  FAKE_STRING(Path)
  FAKE_STRING(Arguments)
  FAKE_STRING(WorkingDirectory)
};

class FakeActionCollection : public FakeDispatch<IActionCollection> {
 public:
  explicit FakeActionCollection(FakeTaskServiceState* state)
      : FakeDispatch(state, "Actions") {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (HRESULT hr = Call("get_Count"); FAILED(hr)) return hr;
    *count = static_cast<LONG>(actions_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(LONG index, IAction** action) override {
    if (HRESULT hr = Call("get_Item"); FAILED(hr)) return hr;
    if (index < 1 || index > static_cast<LONG>(actions_.size()))
      return E_INVALIDARG;
    // Indexes are 1-based, as in the trigger collection.
    return actions_[index - 1].CopyTo(action);
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override {
    return E_NOTIMPL;
  }
  FAKE_UNUSED_PROPERTY(XmlText, BSTR)
  HRESULT STDMETHODCALLTYPE Create(TASK_ACTION_TYPE type,
                                   IAction** action) override {
    if (HRESULT hr = Call("Create"); FAILED(hr)) return hr;
    ComPtr<IAction> made;
    // Only exec actions have Path, Arguments and WorkingDirectory; other types get a fake that
    // reports only its type.
    if (type == TASK_ACTION_EXEC) {
      made = new FakeExecAction(state_);
    } else {
      made = new FakeOtherAction(state_, type);
    }
    actions_.push_back(made);
    return made.CopyTo(action);
  }
  HRESULT STDMETHODCALLTYPE Remove(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clear() override { return E_NOTIMPL; }
  FAKE_UNUSED_PROPERTY(Context, BSTR)

 private:
  std::vector<ComPtr<IAction>> actions_;
};

class FakePrincipal : public FakeDispatch<IPrincipal> {
 public:
  explicit FakePrincipal(FakeTaskServiceState* state)
      : FakeDispatch(state, "Principal") {}
  FAKE_UNUSED_PROPERTY(Id, BSTR)
  FAKE_UNUSED_PROPERTY(DisplayName, BSTR)
  FAKE_STRING(UserId)
  FAKE_NUMBER(LogonType, TASK_LOGON_TYPE)
  FAKE_UNUSED_PROPERTY(GroupId, BSTR)
  FAKE_NUMBER(RunLevel, TASK_RUNLEVEL_TYPE)
};

class FakeRegistrationInfo : public FakeDispatch<IRegistrationInfo> {
 public:
  explicit FakeRegistrationInfo(FakeTaskServiceState* state)
      : FakeDispatch(state, "RegistrationInfo") {}
  FAKE_STRING(Description)
  FAKE_STRING(Author)
  FAKE_UNUSED_PROPERTY(Version, BSTR)
  FAKE_UNUSED_PROPERTY(Date, BSTR)
  FAKE_UNUSED_PROPERTY(Documentation, BSTR)
  FAKE_UNUSED_PROPERTY(XmlText, BSTR)
  FAKE_UNUSED_PROPERTY(URI, BSTR)
  FAKE_UNUSED_PROPERTY(SecurityDescriptor, VARIANT)
  FAKE_UNUSED_PROPERTY(Source, BSTR)
};

// StopOnIdleEnd starts as VARIANT_TRUE, so a test can tell whether code under test cleared it.
class FakeIdleSettings : public FakeDispatch<IIdleSettings> {
 public:
  explicit FakeIdleSettings(FakeTaskServiceState* state)
      : FakeDispatch(state, "IdleSettings") {
    numbers_[L"StopOnIdleEnd"] = VARIANT_TRUE;
  }
  FAKE_UNUSED_PROPERTY(IdleDuration, BSTR)
  FAKE_UNUSED_PROPERTY(WaitTimeout, BSTR)
  FAKE_NUMBER(StopOnIdleEnd, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(RestartOnIdle, VARIANT_BOOL)
};

class FakeTaskSettings : public FakeDispatch<ITaskSettings> {
 public:
  // The idle settings are made once here, so get_IdleSettings returns the same object on every
  // call.
  explicit FakeTaskSettings(FakeTaskServiceState* state)
      : FakeDispatch(state, "Settings"), idle_(new FakeIdleSettings(state)) {
    // The system's defaults, so that a test sees what was changed.
    numbers_[L"DisallowStartIfOnBatteries"] = VARIANT_TRUE;
    numbers_[L"StopIfGoingOnBatteries"] = VARIANT_TRUE;
  }
  FAKE_UNUSED_PROPERTY(AllowDemandStart, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(RestartInterval, BSTR)
  FAKE_UNUSED_PROPERTY(RestartCount, INT)
  FAKE_UNUSED_PROPERTY(MultipleInstances, TASK_INSTANCES_POLICY)
  FAKE_NUMBER(StopIfGoingOnBatteries, VARIANT_BOOL)
  FAKE_NUMBER(DisallowStartIfOnBatteries, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(AllowHardTerminate, VARIANT_BOOL)
  FAKE_NUMBER(StartWhenAvailable, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(XmlText, BSTR)
  FAKE_UNUSED_PROPERTY(RunOnlyIfNetworkAvailable, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(ExecutionTimeLimit, BSTR)
  FAKE_UNUSED_PROPERTY(Enabled, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(DeleteExpiredTaskAfter, BSTR)
  FAKE_UNUSED_PROPERTY(Priority, INT)
  FAKE_UNUSED_PROPERTY(Compatibility, TASK_COMPATIBILITY)
  FAKE_NUMBER(Hidden, VARIANT_BOOL)
  HRESULT STDMETHODCALLTYPE get_IdleSettings(IIdleSettings** idle) override {
    if (HRESULT hr = Call("get_IdleSettings"); FAILED(hr)) return hr;
    return idle_.CopyTo(idle);
  }
  HRESULT STDMETHODCALLTYPE put_IdleSettings(IIdleSettings*) override {
    return E_NOTIMPL;
  }
  FAKE_UNUSED_PROPERTY(RunOnlyIfIdle, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(WakeToRun, VARIANT_BOOL)
  FAKE_UNUSED_PROPERTY(NetworkSettings, INetworkSettings*)

 private:
  ComPtr<FakeIdleSettings> idle_;
};

// Defines a counted getter that hands out the shared child object, and a setter that returns
// E_NOTIMPL, so a definition's parts are never replaced.
#define FAKE_CHILD(Name, Interface, Member)                        \
  HRESULT STDMETHODCALLTYPE get_##Name(Interface** out) override { \
    if (HRESULT hr = Call("get_" #Name); FAILED(hr)) return hr;    \
    return Member.CopyTo(out);                                     \
  }                                                                \
  HRESULT STDMETHODCALLTYPE put_##Name(Interface*) override {      \
    return E_NOTIMPL;                                              \
  }

// Each part is made once, when the definition is built, and handed out on every later get.
class FakeTaskDefinitionImpl : public FakeDispatch<ITaskDefinition> {
 public:
  explicit FakeTaskDefinitionImpl(FakeTaskServiceState* state)
      : FakeDispatch(state, "Definition"),
        registration_(new FakeRegistrationInfo(state)),
        triggers_(new FakeTriggerCollection(state)),
        settings_(new FakeTaskSettings(state)),
        principal_(new FakePrincipal(state)),
        actions_(new FakeActionCollection(state)) {}
  FAKE_CHILD(RegistrationInfo, IRegistrationInfo, registration_)
  FAKE_CHILD(Triggers, ITriggerCollection, triggers_)
  FAKE_CHILD(Settings, ITaskSettings, settings_)
  FAKE_UNUSED_PROPERTY(Data, BSTR)
  FAKE_CHILD(Principal, IPrincipal, principal_)
  FAKE_CHILD(Actions, IActionCollection, actions_)
  HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* xml) override {
    *xml = ::SysAllocString(L"<Task/>");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_XmlText(BSTR) override { return E_NOTIMPL; }

 private:
  ComPtr<IRegistrationInfo> registration_;
  ComPtr<ITriggerCollection> triggers_;
  ComPtr<ITaskSettings> settings_;
  ComPtr<IPrincipal> principal_;
  ComPtr<IActionCollection> actions_;
};

// Reports only a count, fixed when GetInstances made it.
class FakeRunningTasks : public FakeDispatch<IRunningTaskCollection> {
 public:
  FakeRunningTasks(FakeTaskServiceState* state, int count)
      : FakeDispatch(state, "RunningTasks"), count_(count) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (HRESULT hr = Call("get_Count"); FAILED(hr)) return hr;
    *count = count_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT, IRunningTask**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override {
    return E_NOTIMPL;
  }

 private:
  const LONG count_;
};

}  // namespace

// Kept outside the unnamed namespace because FakeTaskFolder and FakeTaskView read its fields
// directly. The fields after the methods are the task's observable state.
class FakeRegisteredTask : public FakeDispatch<IRegisteredTask> {
 public:
  FakeRegisteredTask(FakeTaskServiceState* state, std::wstring name,
                     ComPtr<ITaskDefinition> definition)
      : FakeDispatch(state, "Task"),
        name_(std::move(name)),
        definition_(std::move(definition)) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override {
    if (HRESULT hr = Call("get_Name"); FAILED(hr)) return hr;
    *name = ::SysAllocString(name_.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_State(TASK_STATE*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* enabled) override {
    if (HRESULT hr = Call("get_Enabled"); FAILED(hr)) return hr;
    *enabled = enabled_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL enabled) override {
    if (HRESULT hr = Call("put_Enabled"); FAILED(hr)) return hr;
    enabled_ = enabled == VARIANT_TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Run(VARIANT params, IRunningTask** task) override {
    if (HRESULT hr = Call("Run"); FAILED(hr)) return hr;
    // Only an empty params VARIANT is accepted. Each run just adds one to run_count_, and the
    // caller gets a null running task.
    if (params.vt != VT_EMPTY) return E_INVALIDARG;
    ++run_count_;
    *task = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RunEx(VARIANT, LONG, LONG, BSTR,
                                  IRunningTask**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetInstances(LONG, IRunningTaskCollection** tasks) override {
    // Reports instances_ at the time of the call; tests set that value through
    // FakeTaskView::set_instances.
    if (HRESULT hr = Call("GetInstances"); FAILED(hr)) return hr;
    ComPtr<IRunningTaskCollection> made =
        new FakeRunningTasks(state_, instances_);
    return made.CopyTo(tasks);
  }
  HRESULT STDMETHODCALLTYPE get_LastRunTime(DATE*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LastTaskResult(LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NumberOfMissedRuns(LONG*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NextRunTime(DATE*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** task) override {
    if (HRESULT hr = Call("get_Definition"); FAILED(hr)) return hr;
    return definition_.CopyTo(task);
  }
  HRESULT STDMETHODCALLTYPE get_Xml(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG info,
                                                  BSTR* sddl) override {
    if (HRESULT hr = Call("GetSecurityDescriptor"); FAILED(hr)) return hr;
    // Accepts only an info value of 15; anything else gives E_INVALIDARG.
    if (info != 15) return E_INVALIDARG;
    *sddl = ::SysAllocString(sddl_.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG) override {
    if (HRESULT hr = Call("SetSecurityDescriptor"); FAILED(hr)) return hr;
    sddl_ = Text(sddl);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRunTimes(const LPSYSTEMTIME start,
                                        const LPSYSTEMTIME end, DWORD* count,
                                        LPSYSTEMTIME* times) override {
    // Returns run times taken from the state, so every task reports the same list.
    if (HRESULT hr = Call("GetRunTimes"); FAILED(hr)) return hr;
    if (!start || !end || !count || !times) return E_INVALIDARG;
    // Copies at most the number the caller asked for. For example, *count 5 with two run times
    // gives count 2 and S_OK, while an empty list or *count 0 gives count 0, null times and
    // S_FALSE.
    const DWORD n =
        std::min<DWORD>(*count, static_cast<DWORD>(state_->run_times.size()));
    *times = nullptr;
    *count = n;
    if (n == 0) return S_FALSE;
    *times = static_cast<SYSTEMTIME*>(::CoTaskMemAlloc(n * sizeof(SYSTEMTIME)));
    for (DWORD i = 0; i < n; ++i) (*times)[i] = state_->run_times[i];
    return S_OK;
  }

  std::wstring name_;
  ComPtr<ITaskDefinition> definition_;
  bool enabled_ = true;
  int run_count_ = 0;
  int instances_ = 0;
  std::wstring sddl_;
  // The logon type and user given to RegisterTaskDefinition are recorded here only for tests to
  // inspect.
  TASK_LOGON_TYPE registered_logon_type_ = TASK_LOGON_NONE;
  std::wstring registered_user_;
};

namespace {

// Holds a copy of the folder's task list taken when GetTasks ran; tasks registered later do not
// appear in it.
class FakeTaskCollection : public FakeDispatch<IRegisteredTaskCollection> {
 public:
  FakeTaskCollection(FakeTaskServiceState* state,
                     std::vector<ComPtr<FakeRegisteredTask>> tasks)
      : FakeDispatch(state, "Tasks"), tasks_(std::move(tasks)) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (HRESULT hr = Call("get_Count"); FAILED(hr)) return hr;
    *count = static_cast<LONG>(tasks_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT index,
                                     IRegisteredTask** task) override {
    if (HRESULT hr = Call("get_Item"); FAILED(hr)) return hr;
    // Only a VT_I4 index is accepted, and it is 1-based like the other collections.
    if (index.vt != VT_I4 || index.lVal < 1 ||
        index.lVal > static_cast<LONG>(tasks_.size())) {
      return E_INVALIDARG;
    }
    return tasks_[index.lVal - 1].CopyTo(task);
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override {
    return E_NOTIMPL;
  }

 private:
  std::vector<ComPtr<FakeRegisteredTask>> tasks_;
};

// Reports only a count of subfolders; its items cannot be read.
class FakeFolderCollection : public FakeDispatch<ITaskFolderCollection> {
 public:
  FakeFolderCollection(FakeTaskServiceState* state, LONG count)
      : FakeDispatch(state, "Folders"), count_(count) {}
  HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
    if (HRESULT hr = Call("get_Count"); FAILED(hr)) return hr;
    *count = count_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT, ITaskFolder**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override {
    return E_NOTIMPL;
  }

 private:
  const LONG count_;
};

}  // namespace

// path_ keeps the case it was created with, while lookups in state.folders use the lowercased
// path. tasks_ keeps registration order.
class FakeTaskFolder : public FakeDispatch<ITaskFolder> {
 public:
  FakeTaskFolder(FakeTaskServiceState* state, std::wstring path)
      : FakeDispatch(state, "Folder"), path_(std::move(path)) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path,
                                      ITaskFolder** folder) override {
    // Counted as "Folder.GetFolder", which is a different name from the service's
    // "Service.GetFolder". A relative path is resolved below this folder.
    if (HRESULT hr = Call("GetFolder"); FAILED(hr)) return hr;
    const auto it = state_->folders.find(Lower(Resolve(path_, Text(path))));
    if (it == state_->folders.end())
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return it->second.CopyTo(folder);
  }
  HRESULT STDMETHODCALLTYPE
  GetFolders(LONG, ITaskFolderCollection** folders) override {
    if (HRESULT hr = Call("GetFolders"); FAILED(hr)) return hr;
    LONG count = 0;
    // Counts only direct children. The root is skipped because its parent is itself. With folders
    // \, \A and \A\B, the root counts 1 and \A counts 1.
    for (const auto& [key, folder] : state_->folders) {
      if (key != L"\\" && Lower(ParentOf(folder->path_)) == Lower(path_))
        ++count;
    }
    ComPtr<ITaskFolderCollection> made =
        new FakeFolderCollection(state_, count);
    return made.CopyTo(folders);
  }
  HRESULT STDMETHODCALLTYPE CreateFolder(BSTR name, VARIANT sddl,
                                         ITaskFolder** folder) override {
    if (HRESULT hr = Call("CreateFolder"); FAILED(hr)) return hr;
    // Only an empty sddl VARIANT is accepted, and an existing folder gives an already-exists
    // error.
    if (sddl.vt != VT_EMPTY) return E_INVALIDARG;
    const std::wstring path = Resolve(path_, Text(name));
    if (state_->folders.count(Lower(path)))
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    // Creates any missing ancestors, walking up from the direct parent to the root. For example,
    // "A\\B" under the root first adds \A and then \A\B.
    for (std::wstring parent = ParentOf(path); parent != L"\\";
         parent = ParentOf(parent)) {
      if (!state_->folders.count(Lower(parent)))
        state_->folders[Lower(parent)] = new FakeTaskFolder(state_, parent);
    }
    ComPtr<FakeTaskFolder> made = new FakeTaskFolder(state_, path);
    state_->folders[Lower(path)] = made;
    return made.CopyTo(folder);
  }
  HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR name, LONG) override {
    if (HRESULT hr = Call("DeleteFolder"); FAILED(hr)) return hr;
    // Removes only this folder's entry; subfolders stay in the map under their own paths.
    const auto it = state_->folders.find(Lower(Resolve(path_, Text(name))));
    if (it == state_->folders.end())
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    state_->folders.erase(it);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTask(BSTR, IRegisteredTask**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetTasks(LONG flags, IRegisteredTaskCollection** tasks) override {
    if (HRESULT hr = Call("GetTasks"); FAILED(hr)) return hr;
    // Only the TASK_ENUM_HIDDEN flag is accepted.
    if (flags != TASK_ENUM_HIDDEN) return E_INVALIDARG;
    ComPtr<IRegisteredTaskCollection> made =
        new FakeTaskCollection(state_, tasks_);
    return made.CopyTo(tasks);
  }
  HRESULT STDMETHODCALLTYPE DeleteTask(BSTR name, LONG) override {
    if (HRESULT hr = Call("DeleteTask"); FAILED(hr)) return hr;
    return RemoveTask(Text(name)) ? S_OK
                                  : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // Removes the first task whose name matches without regard to ASCII case. It is not counted, so
  // RegisterTaskDefinition can call it.
  bool RemoveTask(const std::wstring& name) {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (Lower((*it)->name_) == Lower(name)) {
        tasks_.erase(it);
        return true;
      }
    }
    return false;
  }
  HRESULT STDMETHODCALLTYPE RegisterTask(BSTR, BSTR, LONG, VARIANT, VARIANT,
                                         TASK_LOGON_TYPE, VARIANT,
                                         IRegisteredTask**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  RegisterTaskDefinition(BSTR path, ITaskDefinition* definition, LONG flags,
                         VARIANT user, VARIANT password, TASK_LOGON_TYPE logon,
                         VARIANT sddl, IRegisteredTask** task) override {
    if (HRESULT hr = Call("RegisterTaskDefinition"); FAILED(hr)) return hr;
    // Accepts only TASK_CREATE_OR_UPDATE, a user given as a BSTR, no password, no sddl and a
    // non-null definition.
    if (flags != TASK_CREATE_OR_UPDATE || password.vt != VT_EMPTY ||
        sddl.vt != VT_EMPTY || user.vt != VT_BSTR || !definition) {
      return E_INVALIDARG;
    }
    // Replaces any task of the same name. The path is used as the name as given, without
    // resolving, and the new task goes to the end of the list. It keeps a reference to the
    // caller's definition object itself, so later changes to that object show through the task.
    RemoveTask(Text(path));
    ComPtr<FakeRegisteredTask> made =
        new FakeRegisteredTask(state_, Text(path), definition);
    made->registered_logon_type_ = logon;
    made->registered_user_ = Text(user.bstrVal);
    // Registered tasks start with the descriptor "D:", while tasks added through AddFakeTask start
    // empty.
    made->sddl_ = L"D:";
    tasks_.push_back(made);
    return made.CopyTo(task);
  }
  HRESULT STDMETHODCALLTYPE GetSecurityDescriptor(LONG info,
                                                  BSTR* sddl) override {
    if (HRESULT hr = Call("GetSecurityDescriptor"); FAILED(hr)) return hr;
    // Only an info value of 15 is accepted, as on the task. A folder's descriptor is empty until
    // SetSecurityDescriptor sets it.
    if (info != 15) return E_INVALIDARG;
    *sddl = ::SysAllocString(sddl_.c_str());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetSecurityDescriptor(BSTR sddl, LONG) override {
    if (HRESULT hr = Call("SetSecurityDescriptor"); FAILED(hr)) return hr;
    sddl_ = Text(sddl);
    return S_OK;
  }

  const std::wstring path_;
  std::vector<ComPtr<FakeRegisteredTask>> tasks_;
  std::wstring sddl_;
};

namespace {

class FakeTaskService : public FakeDispatch<ITaskService> {
 public:
  explicit FakeTaskService(FakeTaskServiceState* state)
      : FakeDispatch(state, "Service") {}
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR path,
                                      ITaskFolder** folder) override {
    if (HRESULT hr = Call("GetFolder"); FAILED(hr)) return hr;
    // Works only after Connect on this same service object. Each create_service call makes a new
    // service that starts disconnected.
    if (!connected_) return HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED);
    // The path is only lowercased, not resolved, so it must be absolute, as in "\\" or "\\A".
    const auto it = state_->folders.find(Lower(Text(path)));
    if (it == state_->folders.end())
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    return it->second.CopyTo(folder);
  }
  HRESULT STDMETHODCALLTYPE GetRunningTasks(LONG,
                                            IRunningTaskCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE NewTask(DWORD flags,
                                    ITaskDefinition** definition) override {
    if (HRESULT hr = Call("NewTask"); FAILED(hr)) return hr;
    if (flags != 0) return E_INVALIDARG;
    ComPtr<ITaskDefinition> made = new FakeTaskDefinitionImpl(state_);
    return made.CopyTo(definition);
  }
  HRESULT STDMETHODCALLTYPE Connect(VARIANT server, VARIANT user,
                                    VARIANT domain, VARIANT password) override {
    if (HRESULT hr = Call("Connect"); FAILED(hr)) return hr;
    // Only the form with every VARIANT empty is accepted, which connects locally as the current
    // user.
    if (server.vt != VT_EMPTY || user.vt != VT_EMPTY || domain.vt != VT_EMPTY ||
        password.vt != VT_EMPTY) {
      return E_INVALIDARG;
    }
    connected_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_TargetServer(BSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ConnectedUser(BSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ConnectedDomain(BSTR*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD*) override {
    return E_NOTIMPL;
  }

 private:
  bool connected_ = false;
};

}  // namespace

// The root folder always exists. Both lambdas capture `this`, so the state must outlive any use of
// `system`.
FakeTaskServiceState::FakeTaskServiceState() {
  folders[L"\\"] = new FakeTaskFolder(this, L"\\");
  // Counted as "CoCreateInstance", so a test can make creating the service itself fail.
  system.create_service = [this](ITaskService** service) {
    if (HRESULT hr = Call("CoCreateInstance"); FAILED(hr)) return hr;
    ComPtr<ITaskService> made = new FakeTaskService(this);
    return made.CopyTo(service);
  };
  // Reads user_name when it is called, so a test can change it after construction.
  system.user_name = [this] { return user_name; };
}

FakeTaskServiceState::~FakeTaskServiceState() = default;

// Counts the call even when it fails. Failures are looked up by the full "Kind.method" name, and a
// name with no failure set returns S_OK.
HRESULT FakeTaskServiceState::Call(const std::string& name) {
  ++calls[name];
  const auto it = failures.find(name);
  return it == failures.end() ? S_OK : it->second;
}

// The view reads and writes the task's fields directly, without counting calls.
bool FakeTaskView::enabled() const { return task->enabled_; }
int FakeTaskView::run_count() const { return task->run_count_; }
void FakeTaskView::set_instances(int count) { task->instances_ = count; }
std::wstring FakeTaskView::sddl() const { return task->sddl_; }
TASK_LOGON_TYPE FakeTaskView::registered_logon_type() const {
  return task->registered_logon_type_;
}
std::wstring FakeTaskView::registered_user() const {
  return task->registered_user_;
}
ITaskDefinition* FakeTaskView::definition() const {
  return task->definition_.Get();
}

// Looks up an absolute path without regard to ASCII case; a relative path is not resolved and is
// not found. Returns null when the folder is absent.
FakeTaskFolder* FindFakeFolder(FakeTaskServiceState& state,
                               const std::wstring& path) {
  const auto it = state.folders.find(Lower(path));
  return it == state.folders.end() ? nullptr : it->second.Get();
}

// Unlike RemoveTask, this matches the name case-sensitively. It returns nothing when the folder or
// the task is missing.
std::optional<FakeTaskView> FindFakeTask(FakeTaskServiceState& state,
                                         const std::wstring& folder_path,
                                         const std::wstring& name) {
  FakeTaskFolder* folder = FindFakeFolder(state, folder_path);
  if (!folder) return std::nullopt;
  for (const ComPtr<FakeRegisteredTask>& task : folder->tasks_) {
    if (task->name_ == name) return FakeTaskView{task.Get()};
  }
  return std::nullopt;
}

// Names come in registration order; a missing folder gives an empty list.
std::vector<std::wstring> FakeTaskNames(FakeTaskServiceState& state,
                                        const std::wstring& folder_path) {
  std::vector<std::wstring> names;
  if (FakeTaskFolder* folder = FindFakeFolder(state, folder_path)) {
    for (const ComPtr<FakeRegisteredTask>& task : folder->tasks_)
      names.push_back(task->name_);
  }
  return names;
}

// Empty when the folder is missing or its descriptor was never set.
std::wstring FakeFolderSddl(FakeTaskServiceState& state,
                            const std::wstring& folder_path) {
  FakeTaskFolder* folder = FindFakeFolder(state, folder_path);
  return folder ? folder->sddl_ : std::wstring();
}

// Not attached to any folder or task. Its calls count under the shared state like any other
// definition.
ComPtr<ITaskDefinition> NewFakeDefinition(FakeTaskServiceState& state) {
  return new FakeTaskDefinitionImpl(&state);
}

FakeTaskView AddFakeTask(FakeTaskServiceState& state,
                         const std::wstring& folder_path,
                         const std::wstring& name) {
  // A missing folder is made through the root's CreateFolder, which also makes its ancestors and
  // counts "Folder.CreateFolder". The empty VARIANT meets CreateFolder's sddl check, and the BSTR
  // can be freed afterwards because CreateFolder copies its text.
  if (!FindFakeFolder(state, folder_path)) {
    ComPtr<ITaskFolder> made;
    VARIANT empty;
    ::VariantInit(&empty);
    BSTR path = ::SysAllocString(folder_path.c_str());
    FindFakeFolder(state, L"\\")->CreateFolder(path, empty, &made);
    ::SysFreeString(path);
  }
  FakeTaskFolder* folder = FindFakeFolder(state, folder_path);
  // Appended without removing a task of the same name. The task starts enabled, with an empty
  // descriptor and a fresh definition of its own.
  ComPtr<FakeRegisteredTask> task =
      new FakeRegisteredTask(&state, name, NewFakeDefinition(state));
  folder->tasks_.push_back(task);
  return FakeTaskView{task.Get()};
}

}  // namespace updater::test
