#ifndef CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_
#define CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_

// `ConnectionGroup` counts the live connections made on behalf of one
// interface endpoint, so that the endpoint can tell when everything its peer
// started through it has finished. Holders keep a `ConnectionGroupRef`:
// strong references count, weak ones only keep the object alive. When the
// strong count falls to zero the group posts its notification to the
// creator's sequence; the notification must re-check `HasZeroRefs` there,
// because a new strong reference may have been made in the meantime.
//
// Groups form a tree: a group may keep a reference to a parent group, so a
// chain of groups stays alive as long as the newest one does.

#include <atomic>
#include <cstdint>

#include "base/atomic_ref_count.h"
#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/task/sequenced_task_runner.h"

namespace conduit {

class ConnectionGroup;

// A weak or strong reference to a group, or an empty one. Copying always
// yields a strong reference (the copy is a new connection of the group);
// moving transfers the kind.
class ConnectionGroupRef {
 public:
  enum class Kind : uint32_t { kWeak = 0, kStrong = 1 };

  ConnectionGroupRef() = default;
  // Copies are made only from non-empty references.
  ConnectionGroupRef(const ConnectionGroupRef& other);
  ConnectionGroupRef(ConnectionGroupRef&& other) noexcept;
  ConnectionGroupRef& operator=(const ConnectionGroupRef& other);
  ConnectionGroupRef& operator=(ConnectionGroupRef&& other) noexcept;
  ~ConnectionGroupRef();

  explicit operator bool() const { return group_ != nullptr; }
  Kind kind() const { return kind_; }
  ConnectionGroup* group() const { return group_.get(); }

  // Drops the reference; a strong one releases its count first.
  void reset();
  // A weak reference to the same group; the count is unchanged.
  ConnectionGroupRef WeakCopy() const;
  // Whether the group has no strong references. Only on the group's
  // notification sequence.
  bool HasZeroRefs() const;
  // Makes `parent` the group's parent, through a task posted to the group's
  // notification sequence; `parent` is left empty.
  void SetParentGroup(ConnectionGroupRef parent);

 private:
  friend class ConnectionGroup;
  ConnectionGroupRef(Kind kind, base::RefPtr<ConnectionGroup> group);

  Kind kind_ = Kind::kWeak;
  base::RefPtr<ConnectionGroup> group_;
};

class ConnectionGroup {
 public:
  // Makes a group with no strong references and returns a weak reference to
  // it: the creator's own reference does not count. `notification` is
  // posted to `runner` each time the strong count falls to zero.
  static ConnectionGroupRef Create(
      base::RepeatingClosure notification,
      base::RefPtr<base::SequencedTaskRunner> runner);

  ConnectionGroup(const ConnectionGroup&) = delete;
  ConnectionGroup& operator=(const ConnectionGroup&) = delete;

  void AddRef() const { ref_count_.Increment(); }
  void Release() const;

  uint32_t strong_refs() const { return strong_refs_.load(); }

 private:
  friend class ConnectionGroupRef;

  ConnectionGroup(base::RepeatingClosure notification,
                  base::RefPtr<base::SequencedTaskRunner> runner);
  virtual ~ConnectionGroup();

  void AddGroupRef();
  void ReleaseGroupRef();
  void StoreParentGroup(ConnectionGroupRef parent);

  mutable base::AtomicRefCount ref_count_;
  base::RepeatingClosure notification_;
  base::RefPtr<base::SequencedTaskRunner> notification_runner_;
  // Written only by tasks on `notification_runner_`.
  ConnectionGroupRef parent_group_;
  std::atomic<uint32_t> strong_refs_{0};
};

}  // namespace conduit

#endif  // CONDUIT_PUBLIC_CPP_BINDINGS_CONNECTION_GROUP_H_
