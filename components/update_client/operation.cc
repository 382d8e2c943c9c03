/*
 * Implements the cancellation token that a pipeline and its operations share, and turns an
 * operation's outcome into an event dictionary. A token holds at most one pending closure:
 * OnCancel stores it, Clear drops it when the work ends, and Cancel runs it.
 */
#include "components/update_client/operation.h"

#include <utility>

#include "base/functional/bind.h"

namespace update_client {

void Cancellation::Cancel() {
  cancelled_ = true;
  if (callback_) std::move(callback_).Run();
}

void Cancellation::OnCancel(base::OnceClosure callback) {
  if (cancelled_) {
    if (callback) std::move(callback).Run();
    return;
  }
  callback_ = std::move(callback);
}

void Cancellation::Clear() { callback_.Reset(); }

base::OnceClosure Cancellation::MakeCancelClosure() {
  // The bound reference keeps the token alive until the closure runs or is destroyed.
  return base::BindOnce(
      [](base::RefPtr<Cancellation> token) { token->Cancel(); },
      base::RefPtr<Cancellation>(this));
}

base::ValueDict MakeOperationEvent(const OperationError& error,
                                   int32_t event_type) {
  base::ValueDict event;
  event.SetInt("eventtype", event_type);
  // Only the category decides success: {0, 5, 0} still reports 1, while {2, 27, 0} gives
  // eventresult 0, errorcat 2, errorcode 27 and no extracode1.
  event.SetInt("eventresult", error.category == 0 ? 1 : 0);
  if (error.category) event.SetInt("errorcat", error.category);
  if (error.code) event.SetInt("errorcode", error.code);
  if (error.extra) event.SetInt("extracode1", error.extra);
  return event;
}

base::ValueDict MakeOperationResultEvent(const OperationResult& result,
                                         int32_t event_type) {
  if (const auto* error = std::get_if<OperationError>(&result)) {
    return MakeOperationEvent(*error, event_type);
  }
  return MakeOperationEvent(OperationError(), event_type);
}

}  // namespace update_client
