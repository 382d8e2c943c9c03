/*
 * Helpers for tests that pump this thread's messages, optionally through a loop's filters, and run
 * shell commands on the Linux host through script files. RunUnixShell writes a script that
 * captures the output and leaves a done mark, then pumps until the mark appears. The X window
 * helpers each build one shell command on top of it.
 */
#include "updater/win/ui/ui_test_util.h"

#include <cstdio>
#include <cstdlib>

#include "base/rand_util.h"
#include "base/test/host_shell.h"

namespace updater::ui::test {
namespace {

using base::test::ToWindowsPath;

std::string ReadFile(const std::wstring& path) {
  std::string text;
  FILE* file = ::_wfopen(path.c_str(), L"rb");
  // A file that cannot be opened reads as empty.
  if (!file) return text;
  char buffer[4096];
  size_t read;
  while ((read = fread(buffer, 1, sizeof(buffer), file)) > 0) {
    text.append(buffer, read);
  }
  fclose(file);
  return text;
}

void WriteFile(const std::wstring& path, const std::string& text) {
  FILE* file = ::_wfopen(path.c_str(), L"wb");
  if (!file) return;
  fwrite(text.data(), 1, text.size(), file);
  fclose(file);
}

std::string ArtifactsDir() {
  // A Linux path, for drivers that keep their pictures elsewhere.
  char dir[MAX_PATH];
  const DWORD length =
      ::GetEnvironmentVariableA("NORV_UI_ARTIFACTS", dir, sizeof(dir));
  // GetEnvironmentVariableA answers 0 when the variable is unset and the needed size when the
  // buffer is too small, so only a value that fits is used.
  if (length > 0 && length < sizeof(dir)) return std::string(dir, length);
#ifdef UPDATER_UI_ARTIFACTS_DIR
  return UPDATER_UI_ARTIFACTS_DIR;
#else
  return "/tmp";
#endif
}

UiMessageLoop* g_pump_filters = nullptr;

}  // namespace

void SetPumpFilters(UiMessageLoop* loop) { g_pump_filters = loop; }

bool PumpUntil(const std::function<bool()>& done, int timeout_ms) {
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // Every waiting message is drained before done is checked, so a message posted before the
      // call can satisfy it.
      if (!g_pump_filters || !g_pump_filters->PreTranslateMessage(&message)) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
    }
    if (done()) return true;
    // With timeout_ms 5000 started at tick 1000, done is last checked at or after tick 6000.
    // Between rounds the thread waits at most 10 ms, or less if input arrives.
    if (::GetTickCount64() >= deadline) return false;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

void PumpFor(int milliseconds) {
  PumpUntil([] { return false; }, milliseconds);
}

int RunLoopFor(UiMessageLoop* loop, int timeout_ms) {
  // The loop itself dispatches this thread timer's WM_TIMER. Its procedure posts WM_QUIT with
  // kLoopTimedOut, which Run then returns.
  const UINT_PTR timer = ::SetTimer(
      nullptr, 0, static_cast<UINT>(timeout_ms),
      [](HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(kLoopTimedOut); });
  const int code = loop->Run();
  ::KillTimer(nullptr, timer);
  return code;
}

std::string RunUnixShell(const std::string& command) {
  // Process ids repeat across Wine prefixes, whose tests run side by side
  // and share /tmp: the name is random.
  const std::string stem =
      "/tmp/updater-ui-test-" + std::to_string(base::RandomUInt64());
  const std::string script = stem + ".sh";
  const std::string output = stem + ".out";
  const std::string done = stem + ".done";
  // A host process gives no handle to wait on: the script leaves a mark
  // when it has finished.
  WriteFile(ToWindowsPath(script),
            "{ " + command + "\n} >" + output + " 2>&1\necho >" + done + "\n");
  if (!base::test::StartHostShell(script)) return std::string();
  // Keep the windows answering while the tool runs.
  const std::wstring done_path = ToWindowsPath(done);
  PumpUntil(
      [&] {
        return ::GetFileAttributesW(done_path.c_str()) !=
               INVALID_FILE_ATTRIBUTES;
      },
      30000);
  ::DeleteFileW(done_path.c_str());
  // After the 30-second wait, whatever output exists is returned, empty when there is none.
  std::string text = ReadFile(ToWindowsPath(output));
  ::DeleteFileW(ToWindowsPath(script).c_str());
  ::DeleteFileW(ToWindowsPath(output).c_str());
  return text;
}

std::string FindXWindow(const std::string& title, int timeout_ms) {
  // A loaded X server maps a new window late.
  const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
  for (;;) {
    std::string id = RunUnixShell("xdotool search --onlyvisible --name '^" +
                                  title + "$' | head -n 1");
    // Strips the trailing line break of the command's output.
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
      id.pop_back();
    }
    if (!id.empty() || ::GetTickCount64() >= deadline) return id;
    // Each try also spends a shell round trip, so the deadline is checked only between tries.
    PumpFor(200);
  }
}

std::string ShootWindow(const std::string& window_id, const std::string& name) {
  const std::string picture = ArtifactsDir() + "/" + name + ".png";
  RunUnixShell("mkdir -p '" + ArtifactsDir() + "' && import -window " +
               window_id + " '" + picture + "'");
  return picture;
}

int CountPixelsOnRow(const std::string& picture, int x, int y, int width,
                     const std::string& rgb) {
  // With x 10, y 5 and width 100 the crop is 100x1+10+5. The text output has one line per pixel,
  // and grep -ci counts the lines holding rgb, ignoring case.
  const std::string count =
      RunUnixShell("convert '" + picture + "' -crop " + std::to_string(width) +
                   "x1+" + std::to_string(x) + "+" + std::to_string(y) +
                   " +repage -depth 8 txt:- | grep -ci '" + rgb + "'");
  // Empty output counts as 0.
  return std::atoi(count.c_str());
}

void PressKey(const std::string& window_id, const std::string& key) {
  RunUnixShell("xdotool windowfocus " + window_id + " key " + key);
}

void ClickAt(const std::string& window_id, int x, int y) {
  RunUnixShell("xdotool mousemove --window " + window_id + " " +
               std::to_string(x) + " " + std::to_string(y) + " click 1");
}

std::wstring GetText(HWND window) {
  const int length = ::GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  // Room for the terminator is allocated first, then the string is cut to the count GetWindowTextW
  // copied.
  text.resize(::GetWindowTextW(window, text.data(), length + 1));
  return text;
}

}  // namespace updater::ui::test
