#ifndef BASE_WIN_COM_SERVER_MODULE_H_
#define BASE_WIN_COM_SERVER_MODULE_H_

// A small out-of-process COM server layer: mingw-w64 ships only the client
// smart pointer of the Windows template library, so the server pieces live
// here.
//
// - `ComServerModule`: the process-wide count of live server objects (kept
//   in step with CoAddRefServerProcess/CoReleaseServerProcess), the notifier
//   that runs when the count falls to zero, and the registration of the class
//   objects of one named group of a class table.
// - `ComModuleCounted`: a base that counts an object in the module from its
//   construction to its destruction.
// - `CreateComInstance<T>`: what a class object does to make an instance:
//   allocate, run `RuntimeClassInitialize()` where T has one, query.
// - `MakeAndInitialize<T>`: the same for code that makes server objects
//   itself, with initialisation arguments.
//
// Counting is thread safe; registration and revocation are meant for the
// server's main sequence.

#include <windows.h>

#include <objbase.h>
#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/functional/callback.h"
#include "base/synchronization/lock.h"

namespace base::win {

// One row of a class table: a class object for `clsid` that makes instances
// through `create_instance`, registered with the rows of the same `group`.
struct ComClassEntry {
  const CLSID* clsid;
  const char* group;
  // Makes one instance and queries it for `iid` into `object`, which the
  // class object has set to null. The result is the class object's answer.
  HRESULT (*create_instance)(REFIID iid, void** object);
};

class ComServerModule {
 public:
  // The one module of the process.
  static ComServerModule& Get();

  ComServerModule(const ComServerModule&) = delete;
  ComServerModule& operator=(const ComServerModule&) = delete;

  // Raise and lower the count of live server objects and locks; both return
  // the new count. The decrement that reaches zero runs the release
  // notifier on the calling thread.
  ULONG IncrementObjectCount();
  ULONG DecrementObjectCount();
  ULONG GetObjectCount() const;

  // What runs when the count falls to zero; a null closure runs nothing.
  void SetReleaseNotifier(base::RepeatingClosure notifier);

  // Registers a class object for every row of `table` whose group is
  // `group` (local server, multiple use, suspended) and then resumes them
  // all. On a failure the objects already registered by this call are
  // revoked and the failure returned. A group without rows registers
  // nothing and succeeds. IClassFactory is pinned first (see
  // `PinInterfaceForProcessLife`): every activation releases the class
  // object right after its one call.
  HRESULT RegisterClassObjects(std::span<const ComClassEntry> table,
                               std::string_view group);

  // Revokes every class object still registered; the first failure, or
  // S_OK.
  HRESULT UnregisterClassObjects();

 private:
  ComServerModule() = default;

  // The process's count as CoAddRefServerProcess/CoReleaseServerProcess
  // report it.
  std::atomic<ULONG> count_{0};
  base::Lock lock_;
  base::RepeatingClosure release_notifier_;
  std::vector<DWORD> cookies_;
};

// Counts the object as live in the module while it exists.
class ComModuleCounted {
 protected:
  ComModuleCounted() { ComServerModule::Get().IncrementObjectCount(); }
  ComModuleCounted(const ComModuleCounted&) = delete;
  ComModuleCounted& operator=(const ComModuleCounted&) = delete;
  ~ComModuleCounted() { ComServerModule::Get().DecrementObjectCount(); }
};

// Makes a T, runs `T::RuntimeClassInitialize(args...)` and hands the object
// out with one reference in `*object` (`MakeAndInitialize<T>(&com_ptr, ...)`
// works too). On a failure `*object` is null and the object is gone:
// E_OUTOFMEMORY when it cannot be allocated, else the initialisation's
// failure as is. T starts with no reference; its IUnknown deletes it at the
// last Release.
template <typename T, typename... Args>
HRESULT MakeAndInitialize(T** object, Args&&... args) {
  *object = nullptr;
  Microsoft::WRL::ComPtr<T> made(new (std::nothrow) T());
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->RuntimeClassInitialize(std::forward<Args>(args)...);
  if (FAILED(hr)) return hr;
  *object = made.Detach();
  return S_OK;
}

// Keeps `iid` registered with the process's RPC runtime until the process
// ends, by marshalling a stand-in object for it (table-strong, into a stream
// kept for the process's life); true once it is pinned. Nothing can reach
// the stand-in: its marshal data never leaves the process.
//
// Why: Wine's COM unregisters an interface when the last object marshalled
// out under it is released, and waits for that interface's calls to end. A
// call that has just answered can still count as running then, and that
// wait never ends: the release hangs, and so does the peer whose release
// it serves (seen as a client that never heard its update complete). While
// a pin holds the interface, the last release of a real object is an
// ordinary one. Pin each interface whose objects a peer releases right
// after calling them: per-call state objects, callbacks.
//
// The pin also loads the type library that the registry names for `iid`,
// if any, and holds it for the process's life. Wine's type-library
// marshaller loads that library for each stub it makes and releases it when
// done, so without a holder the library is freed and parsed again stub
// after stub; and its library cache can hand a library whose last release
// is under way to another thread, whose stub then calls into freed memory
// (seen as a client's call failing with an access violation in the server,
// the references it carried never released). Thread safe; needs COM on the
// calling thread.
bool PinInterfaceForProcessLife(REFIID iid);

// The class object's way to make a T: like `MakeAndInitialize` with no
// arguments (without the initialisation when T has none), then the answer
// of QueryInterface(`iid`) on the new object.
template <typename T>
HRESULT CreateComInstance(REFIID iid, void** object) {
  *object = nullptr;
  Microsoft::WRL::ComPtr<T> made(new (std::nothrow) T());
  if (!made) return E_OUTOFMEMORY;
  if constexpr (requires(T & t) { t.RuntimeClassInitialize(); }) {
    const HRESULT hr = made->RuntimeClassInitialize();
    if (FAILED(hr)) return hr;
  }
  return made->QueryInterface(iid, object);
}

}  // namespace base::win

#endif  // BASE_WIN_COM_SERVER_MODULE_H_
