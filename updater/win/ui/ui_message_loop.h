#ifndef UPDATER_WIN_UI_UI_MESSAGE_LOOP_H_
#define UPDATER_WIN_UI_UI_MESSAGE_LOOP_H_

// The message loop of the install user-interface thread. Every message is
// offered to the registered filters, newest first; one that a filter takes
// is neither translated nor dispatched.

#include <windows.h>

#include <vector>

namespace updater::ui {

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // True when the message was handled.
  virtual bool PreTranslateMessage(MSG* message) = 0;
};

class UiMessageLoop {
 public:
  UiMessageLoop() = default;
  UiMessageLoop(const UiMessageLoop&) = delete;
  UiMessageLoop& operator=(const UiMessageLoop&) = delete;

  // Filters are not owned and must be removed before they go away.
  void AddMessageFilter(MessageFilter* filter);
  void RemoveMessageFilter(MessageFilter* filter);

  // Offers `message` to the filters; true when one took it.
  bool PreTranslateMessage(MSG* message);

  // Pumps the thread's messages until WM_QUIT and returns its exit code.
  int Run();

 private:
  std::vector<MessageFilter*> filters_;
};

}  // namespace updater::ui

#endif  // UPDATER_WIN_UI_UI_MESSAGE_LOOP_H_
