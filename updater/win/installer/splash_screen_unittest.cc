#include "updater/win/installer/splash_screen.h"

#include <windows.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "updater/win/installer/setup_test_util.h"

namespace updater {
namespace {

// The splash window runs on a thread of its own, as in the setup program;
// this test binary carries the program's bitmap 2005 and icon 2001.
TEST(SplashScreenTest, ShownCentredAndClosed) {
  base::WaitableEvent started;
  HWND window = nullptr;
  std::atomic<bool> finished{false};
  std::thread splash([&] {
    ShowSplashScreen(&started, &window);
    finished = true;
  });
  ASSERT_TRUE(started.TimedWait(base::TimeDelta::FromSeconds(30)));
  ASSERT_TRUE(window);

  RECT rect = {};
  ASSERT_TRUE(::GetWindowRect(window, &rect));
  const int dpi = static_cast<int>(::GetDpiForWindow(window));
  const int width = ::MulDiv(400, dpi, 96);
  const int height = ::MulDiv(300, dpi, 96);
  EXPECT_EQ(rect.right - rect.left, width);
  EXPECT_EQ(rect.bottom - rect.top, height);
  EXPECT_EQ(rect.left, (::GetSystemMetrics(SM_CXSCREEN) - width) / 2);
  EXPECT_EQ(rect.top, (::GetSystemMetrics(SM_CYSCREEN) - height) / 2);
  EXPECT_TRUE(::GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOPMOST);
  EXPECT_TRUE(::SendMessageW(window, WM_GETICON, ICON_BIG, 0));

  // On the display: the untitled window of that size, painted with the
  // bitmap (a blue field around a light band).
  const std::string found = test::RunHostShell(
      "for id in $(xdotool search --onlyvisible --name '^$'); do "
      "eval $(xdotool getwindowgeometry --shell $id); "
      "[ \"$WIDTH\" = " +
      std::to_string(width) + " ] && [ \"$HEIGHT\" = " +
      std::to_string(height) + " ] && echo $id && break; done");
  std::istringstream ids(found);
  std::string id;
  ids >> id;
  ASSERT_FALSE(id.empty()) << found;
  const std::string picture = std::string(SETUP_TEST_DIR) + "/splash.png";
  test::RunHostShell("mkdir -p '" SETUP_TEST_DIR "' && import -window " + id +
                     " '" + picture + "'");
  const auto pixel = [&](int x, int y) {
    return test::RunHostShell("convert '" + picture + "' -crop 1x1+" +
                              std::to_string(x) + "+" + std::to_string(y) +
                              " +repage -depth 8 txt:- | tail -n 1");
  };
  EXPECT_NE(pixel(width / 2, height / 2).find("#E8F0FE"), std::string::npos);
  EXPECT_NE(pixel(5, 5).find("#2B579A"), std::string::npos);

  CloseSplashScreen(window);
  // SendMessage returns once the splash thread handled the close.
  EXPECT_FALSE(::IsWindow(window));
  for (int i = 0; i < 100 && !finished; ++i) ::Sleep(50);
  ASSERT_TRUE(finished) << "the splash thread did not leave its loop";
  splash.join();

  // Closing again, or a never started splash, does nothing.
  CloseSplashScreen(window);
  CloseSplashScreen(nullptr);
}

}  // namespace
}  // namespace updater
