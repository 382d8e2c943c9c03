/*
 * Turns a payload description into a runnable setup program, and then finds or closes the windows
 * it shows. StageSetupPayload builds `dir`/bin with the program, its script and, for an offline
 * app, the app's installer beside an offline manifest. MakeSetupProgram packs that folder with 7z,
 * embeds the archive as a resource in a copy of `program`, and then either copies or tags that
 * copy into `output`. Each step reports failure as text and success as an empty string, so a
 * caller checks for an empty result before going on.
 */
#include "updater/win/installer/setup_test_util.h"

#include <string>

#include "base/files/file_operations.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/test/host_shell.h"
#include "base/utf_string_conversions.h"

namespace updater::test {

std::string StageSetupPayload(const SetupPayload& payload,
                              const std::string& dir) {
  // Removing bin first keeps files from an earlier staging out of the payload. "made" is echoed
  // only when both commands succeed, so when it is missing, the shell's output becomes the error.
  const std::string made = RunHostShell(
      "rm -rf '" + dir + "/bin' && mkdir -p '" + dir + "/bin' && echo made");
  if (made.find("made") == std::string::npos) return "mkdir: " + made;
  const base::FilePath bin(ToWindowsPath(dir + "/bin"));
  if (!base::CopyFile(base::FilePath(ToWindowsPath(payload.updater)),
                      bin.AppendComponent(L"updater.exe")) ||
      !base::CopyFile(base::FilePath(ToWindowsPath(payload.script)),
                      bin.AppendComponent(L"uninstall.cmd"))) {
    return "cannot copy the program or its script";
  }
  // With no app id the payload is just the program and its script.
  if (payload.app_id.empty()) return std::string();

  const base::FilePath offline =
      bin.AppendComponent(L"Offline")
          .AppendComponent(base::Utf8ToWide(payload.offline_guid));
  const base::FilePath app_dir =
      offline.AppendComponent(base::Utf8ToWide(payload.app_id));
  const base::FilePath installer(ToWindowsPath(payload.installer));
  // The installer keeps its own base name, which the manifest's run attribute repeats.
  if (!base::CreateDirectoryWithParents(app_dir) ||
      !base::CopyFile(installer,
                      app_dir.AppendComponent(installer.BaseName().value()))) {
    return "cannot copy the app's installer";
  }
  // The fields are spliced in as they are, so none of them may hold a double quote or other XML
  // markup characters.
  const std::string manifest =
      "<response protocol=\"3.0\"><app appid=\"" + payload.app_id +
      "\" status=\"ok\"><updatecheck status=\"ok\"><manifest version=\"" +
      payload.version + "\"><actions><action event=\"install\" run=\"" +
      installer.BaseName().AsUtf8() + "\" arguments=\"" + payload.arguments +
      "\"/></actions></manifest></updatecheck></app></response>";
  if (!base::WriteFile(offline.AppendComponent(L"OfflineManifest.gup"),
                       manifest)) {
    return "cannot write the offline manifest";
  }
  return std::string();
}

// Compressing the test-only updater.exe (~75 MB) took over a minute on a
// busy machine.
constexpr int kPackTimeoutMs = 600000;

std::string MakeSetupProgram(const std::string& program,
                             const std::string& payload,
                             const std::string& tag_script,
                             const std::string& tag, const std::string& output,
                             const wchar_t* resource) {
  auto quote = [](const std::string& text) { return "'" + text + "'"; };
  // set -e stops at the first failing command. Old archives are removed so that `7z a` does not
  // add to them. The outer archive only stores the compressed inner one (-m0=Copy), and only that
  // outer archive is embedded.
  const std::string packed =
      RunHostShell("set -e; cd " + quote(payload) +
                       "; rm -f updater.7z packed.7z; "
                       "7z a -bd -bso0 -t7z updater.7z bin && "
                       "7z a -bd -bso0 -t7z -m0=Copy packed.7z updater.7z && "
                       "echo packed",
                   kPackTimeoutMs);
  if (packed.find("packed") == std::string::npos) return "7z: " + packed;

  // For example, output "/tmp/s/setup.exe" gives the work file "/tmp/s/setup.exe.unsigned.exe".
  const std::string unsigned_program = output + ".unsigned.exe";
  if (!::CopyFileW(ToWindowsPath(program).c_str(),
                   ToWindowsPath(unsigned_program).c_str(), FALSE)) {
    return "cannot copy " + program;
  }
  std::string archive;
  if (!base::ReadFileToString(
          base::FilePath(ToWindowsPath(payload + "/packed.7z")), &archive)) {
    return "cannot read the packed archive";
  }
  // FALSE keeps the program's other resources, so only `resource` is added or replaced.
  HANDLE update =
      ::BeginUpdateResourceW(ToWindowsPath(unsigned_program).c_str(), FALSE);
  if (!update)
    return "BeginUpdateResourceW: " + std::to_string(::GetLastError());
  // TRUE discards the pending changes, which leaves the work copy as it was copied.
  if (!::UpdateResourceW(update, L"B7", resource,
                         MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                         archive.data(), static_cast<DWORD>(archive.size()))) {
    ::EndUpdateResourceW(update, TRUE);
    return "UpdateResourceW: " + std::to_string(::GetLastError());
  }
  if (!::EndUpdateResourceW(update, FALSE)) {
    return "EndUpdateResourceW: " + std::to_string(::GetLastError());
  }

  ::DeleteFileW(ToWindowsPath(output).c_str());
  // Deleting `output` first keeps a file left by an earlier run from passing for this one. The
  // work copy is removed whichever way this goes.
  const std::string made =
      tag.empty() ? RunHostShell("cp " + quote(unsigned_program) + " " +
                                 quote(output) + " && echo made")
                  : RunHostShell("python3 " + quote(tag_script) + " " +
                                 quote(unsigned_program) + " " + quote(output) +
                                 " " + quote(tag) + " >/dev/null && echo made");
  ::DeleteFileW(ToWindowsPath(unsigned_program).c_str());
  if (made.find("made") == std::string::npos) return "signing: " + made;
  return std::string();
}

// EnumWindows walks top-level windows, and returning FALSE stops at the first match, so only the
// first visible window of the system dialog class #32770 (which message boxes use) is returned.
HWND FindMessageBox() {
  HWND found = nullptr;
  ::EnumWindows(
      [](HWND window, LPARAM found) -> BOOL {
        // Sixteen characters hold "#32770" and its terminator; a longer class name is truncated
        // and does not match.
        wchar_t name[16] = {};
        if (::IsWindowVisible(window) && ::GetClassNameW(window, name, 16) &&
            std::wstring(name) == L"#32770") {
          *reinterpret_cast<HWND*>(found) = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

std::wstring WindowText(HWND window) {
  wchar_t text[4096] = {};
  const int length = ::GetWindowTextW(window, text, 4096);
  // Zero or a failure gives an empty string; text longer than 4095 characters is cut off.
  return std::wstring(text, length > 0 ? length : 0);
}

std::wstring MessageBoxText(HWND box) {
  // The message is the box's static control with id 0xFFFF.
  HWND text = ::GetDlgItem(box, 0xFFFF);
  return text ? WindowText(text) : std::wstring();
}

bool CloseWindowWithXdotool(const std::string& title) {
  // The title sits inside single quotes and between ^ and $, so xdotool reads it as an anchored
  // regular expression.
  std::string id = RunHostShell("xdotool search --onlyvisible --name '^" +
                                title + "$' | head -n 1");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) {
    id.pop_back();
  }
  // Anything other than digits, such as an error message, counts as not found. It also keeps
  // anything else out of the next command.
  if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // True means only that the key was sent, not that the window closed.
  RunHostShell("xdotool windowfocus " + id + " key Escape");
  return true;
}

}  // namespace updater::test
