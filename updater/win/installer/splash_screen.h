#ifndef UPDATER_WIN_INSTALLER_SPLASH_SCREEN_H_
#define UPDATER_WIN_INSTALLER_SPLASH_SCREEN_H_

// The picture the setup program shows while it unpacks: a borderless,
// top-most window with bitmap 2005 of the program, scaled to the monitor's
// DPI and centred on the primary screen. It lives on a thread of its own
// so that it keeps answering while the main thread works.

#include <windows.h>

#include "base/functional/callback.h"
#include "base/synchronization/waitable_event.h"

namespace updater {

inline constexpr WORD kSplashBitmapId = 2005;
inline constexpr WORD kSplashIconId = 2001;

// Runs on the splash thread until the window is gone: makes the window,
// stores its handle in `window` (null when the bitmap cannot be loaded, and
// then returns at once), signals `started` and pumps messages.
void ShowSplashScreen(base::WaitableEvent* started, HWND* window);

// Closes the window from any thread and returns once its thread has
// destroyed it. A null or stale handle does nothing.
void CloseSplashScreen(HWND window);

// Starts the splash screen on a dedicated pool thread and waits until it
// shows; the returned closure closes it. The process-wide thread pool must
// exist.
base::OnceClosure StartSplashScreen();

}  // namespace updater

#endif  // UPDATER_WIN_INSTALLER_SPLASH_SCREEN_H_
