/*
 * Keeps receivers in a map keyed by id, each in an `Entry` that owns its `ReceiverState`. `Add`
 * wraps the caller's filter in a `DispatchFilter` that marks the set's current receiver and
 * context around each dispatch. It also installs a disconnect callback bound to a weak pointer and
 * the entry's id. On disconnect, the entry leaves the map first, and then the handler runs with
 * that receiver still current. `Remove` and `Clear` destroy entries without running any handler.
 */
#include "conduit/public/cpp/bindings/receiver_set.h"

#include <utility>

#include "base/functional/bind.h"

namespace conduit {

class ReceiverSetBase::Entry {
 public:
  Entry(ReceiverSetBase* set, ReceiverId id,
        std::unique_ptr<ReceiverState> state)
      : set(set), id(id), state(std::move(state)) {}

  ReceiverSetBase* const set;
  const ReceiverId id;
  const std::unique_ptr<ReceiverState> state;
};

// Marks the set's current receiver around each dispatch of its entry.
class ReceiverSetBase::DispatchFilter : public MessageFilter {
 public:
  DispatchFilter(Entry* entry, std::unique_ptr<MessageFilter> next)
      : entry_(entry), next_(std::move(next)) {}

  bool WillDispatch(Message* message) override {
    entry_->set->SetCurrent(entry_);
    // The set marks the receiver before the chained filter runs, so that filter can read it too. A
    // missing chained filter lets the message through.
    return !next_ || next_->WillDispatch(message);
  }
  void DidDispatch(Message* message, bool accepted) override {
    if (next_) next_->DidDispatch(message, accepted);
    // The mark is cleared only after the chained filter's `DidDispatch`, so the receiver stays
    // current for that filter as well.
    entry_->set->SetCurrent(nullptr);
  }

 private:
  Entry* const entry_;
  const std::unique_ptr<MessageFilter> next_;
};

ReceiverSetBase::ReceiverSetBase() = default;

ReceiverSetBase::~ReceiverSetBase() {
  // Weak pointers are invalidated first, so disconnect callbacks fired while entries are destroyed
  // find no set to call into.
  weak_factory_.InvalidateWeakPointers();
  current_context_ = nullptr;
  entries_.clear();
}

ReceiverId ReceiverSetBase::Add(std::unique_ptr<ReceiverState> state,
                                std::unique_ptr<MessageFilter> filter) {
  // With pre-increment the first id is 1, which leaves 0 meaning "no receiver" in
  // `current_receiver()`.
  const ReceiverId id = ++next_receiver_id_;
  auto entry = std::make_unique<Entry>(this, id, std::move(state));
  entry->state->InstallDispatchHooks(
      std::make_unique<DispatchFilter>(entry.get(), std::move(filter)),
      base::BindOnce(&ReceiverSetBase::OnDisconnect,
                     weak_factory_.GetWeakPointer(), id));
  entries_.emplace(id, std::move(entry));
  return id;
}

bool ReceiverSetBase::Remove(ReceiverId id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  // The entry is destroyed at the end of the scope, after it has left the map, so code run by its
  // destruction finds it already gone.
  std::unique_ptr<Entry> entry = std::move(it->second);
  entries_.erase(it);
  return true;
}

void ReceiverSetBase::Clear() {
  std::unordered_map<ReceiverId, std::unique_ptr<Entry>> entries;
  // The swap leaves `entries_` empty before the old entries are destroyed at the end of the scope.
  entries.swap(entries_);
}

void ReceiverSetBase::set_disconnect_handler(base::RepeatingClosure handler) {
  disconnect_handler_ = std::move(handler);
  disconnect_with_reason_handler_.Reset();
}

void ReceiverSetBase::SetCurrent(const Entry* entry) {
  current_context_ = entry ? entry->state->GetContext() : nullptr;
  current_receiver_ = entry ? entry->id : 0;
}

void ReceiverSetBase::OnDisconnect(ReceiverId id, uint32_t reason,
                                   const std::string& description) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  std::unique_ptr<Entry> entry = std::move(it->second);
  entries_.erase(it);
  // The departed entry is kept alive to the end of this method, so the context pointer stays valid
  // while the handler reads it.
  SetCurrent(entry.get());
  // The handler may destroy the set, so the weak pointer is checked before the mark is cleared.
  base::WeakPointer<ReceiverSetBase> weak_self = weak_factory_.GetWeakPointer();
  // At most one handler runs, and the plain one takes precedence over the one with a reason.
  if (disconnect_handler_) {
    disconnect_handler_.Run();
  } else if (disconnect_with_reason_handler_) {
    disconnect_with_reason_handler_.Run(reason, description);
  }
  if (weak_self) SetCurrent(nullptr);
}

}  // namespace conduit
