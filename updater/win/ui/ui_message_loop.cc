/*
 * Keeps an unowned list of filters and a GetMessage loop. The loop offers each message to the
 * filters, newest first, before translating and dispatching it.
 */
#include "updater/win/ui/ui_message_loop.h"

#include <algorithm>

namespace updater::ui {

void UiMessageLoop::AddMessageFilter(MessageFilter* filter) {
  filters_.push_back(filter);
}

void UiMessageLoop::RemoveMessageFilter(MessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter),
                 filters_.end());
}

bool UiMessageLoop::PreTranslateMessage(MSG* message) {
  // A filter may add or remove filters while it runs: walk a copy.
  const std::vector<MessageFilter*> filters = filters_;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    // Skips a filter that an earlier filter removed during this walk, so a removed filter is never
    // called.
    if (std::find(filters_.begin(), filters_.end(), *it) == filters_.end()) {
      continue;
    }
    if ((*it)->PreTranslateMessage(message)) return true;
  }
  return false;
}

int UiMessageLoop::Run() {
  MSG message;
  for (;;) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(message.wParam);
    // GetMessage answers -1 on error; the loop keeps pumping rather than ending.
    if (got == -1) continue;
    if (PreTranslateMessage(&message)) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace updater::ui
