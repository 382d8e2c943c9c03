/*
 * Implements strong and weak group references and the group's strong count. Copying a reference
 * adds a strong count, moving hands its kind over, and reset or destruction gives a strong count
 * back. The release that takes the count from one to zero posts the group's notification to its
 * runner. A parent is stored only by a task on that same runner.
 */
#include "conduit/public/cpp/bindings/connection_group.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"

namespace conduit {

ConnectionGroupRef::ConnectionGroupRef(Kind kind,
                                       base::RefPtr<ConnectionGroup> group)
    : kind_(kind), group_(std::move(group)) {}

ConnectionGroupRef::ConnectionGroupRef(const ConnectionGroupRef& other)
    : kind_(Kind::kStrong), group_(other.group_) {
  // Copying a weak source still yields a strong reference, so the source must hold a group.
  CHECK(group_);
  group_->AddGroupRef();
}

ConnectionGroupRef::ConnectionGroupRef(ConnectionGroupRef&& other) noexcept
    : kind_(other.kind_), group_(std::move(other.group_)) {
  // The moved-from reference is left weak and empty, so its destructor releases nothing.
  other.kind_ = Kind::kWeak;
}

ConnectionGroupRef& ConnectionGroupRef::operator=(
    const ConnectionGroupRef& other) {
  // Without this, reset would empty other before it is read.
  if (this == &other) return *this;
  reset();
  CHECK(other.group_);
  kind_ = Kind::kStrong;
  group_ = other.group_;
  group_->AddGroupRef();
  return *this;
}

ConnectionGroupRef& ConnectionGroupRef::operator=(
    ConnectionGroupRef&& other) noexcept {
  if (this == &other) return *this;
  reset();
  kind_ = std::exchange(other.kind_, Kind::kWeak);
  group_ = std::move(other.group_);
  return *this;
}

ConnectionGroupRef::~ConnectionGroupRef() { reset(); }

void ConnectionGroupRef::reset() {
  // Only strong references give back a count; weak or empty ones just drop the pointer.
  if (kind_ == Kind::kStrong && group_) group_->ReleaseGroupRef();
  kind_ = Kind::kWeak;
  group_.reset();
}

ConnectionGroupRef ConnectionGroupRef::WeakCopy() const {
  return ConnectionGroupRef(Kind::kWeak, group_);
}

bool ConnectionGroupRef::HasZeroRefs() const {
  CHECK(group_);
  return group_->strong_refs_.load() == 0;
}

void ConnectionGroupRef::SetParentGroup(ConnectionGroupRef parent) {
  CHECK(group_);
  // With no runner the parent is not stored; it is destroyed on return, giving back its count if
  // strong.
  if (!group_->notification_runner_) return;
  group_->notification_runner_->PostTask(
      FROM_HERE,
      base::BindOnce(
          [](base::RefPtr<ConnectionGroup> group, ConnectionGroupRef parent) {
            group->StoreParentGroup(std::move(parent));
          },
          group_, std::move(parent)));
}

// static
ConnectionGroupRef ConnectionGroup::Create(
    base::RepeatingClosure notification,
    base::RefPtr<base::SequencedTaskRunner> runner) {
  return ConnectionGroupRef(ConnectionGroupRef::Kind::kWeak,
                            base::RefPtr<ConnectionGroup>(new ConnectionGroup(
                                std::move(notification), std::move(runner))));
}

ConnectionGroup::ConnectionGroup(base::RepeatingClosure notification,
                                 base::RefPtr<base::SequencedTaskRunner> runner)
    : notification_(std::move(notification)),
      notification_runner_(std::move(runner)) {}

// The parent goes first: releasing a strong parent may post the parent's
// notification.
ConnectionGroup::~ConnectionGroup() { parent_group_.reset(); }

void ConnectionGroup::Release() const {
  if (ref_count_.Decrement()) delete this;
}

void ConnectionGroup::AddGroupRef() { strong_refs_.fetch_add(1); }

void ConnectionGroup::ReleaseGroupRef() {
  // fetch_sub returns the old value: 2 to 1 posts nothing, 1 to 0 posts the notification, and 0
  // would underflow, which the CHECK stops.
  const uint32_t before = strong_refs_.fetch_sub(1);
  CHECK(before != 0);
  if (before == 1 && notification_runner_)
    notification_runner_->PostTask(FROM_HERE, notification_);
}

void ConnectionGroup::StoreParentGroup(ConnectionGroupRef parent) {
  // Replacing an earlier parent gives back that parent's strong count, if it had one.
  parent_group_ = std::move(parent);
}

}  // namespace conduit
