/*
 * Tests how engine errors become text, how engine snapshots map to client states, and what the
 * state-change callback does on final states. Expected texts for system-described codes are built
 * from the same system description the code uses, so they hold whatever the system's wording is.
 * The last test runs the callback against real persisted data to see when a first install is
 * unregistered.
 */
#include "updater/update_states.h"

#include <memory>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/utf_string_conversions.h"
#include "components/update_client/component.h"
#include "gtest/gtest.h"
#include "updater/configurator.h"
#include "updater/persisted_data_test_fixture.h"
#include "updater/util/system_util.h"

namespace updater {
namespace {

using State = UpdateService::UpdateState::State;

// Mirrors the lookup the code under test uses, so expected strings match whatever text the system
// returns.
std::string SystemText(uint32_t code) {
  return base::WideToUtf8(DescribeSystemError(code));
}

// Each case gives the raw category number (1 download, 2 unpack, 3 install, 4 service, 5 update
// check, 7 installer, 0 none, 6 unknown), the code, the extra code and the requested language. The
// fr and de download cases expect the same English text as the others, because codes 12 and 13 are
// built without `lang`.
TEST(BuildInstallerTextTest, Texts) {
  struct Case {
    int32_t category;
    int32_t code;
    int32_t extra;
    std::string language;
    std::string expected;
  } cases[] = {
      {1, 13, 0, "fr", "Not enough disk space."},
      {1, 12, 0, "de", "The downloaded file failed verification."},
      {1, 10, 0, "",
       "Download error: update_client::CrxDownloaderError::NO_URL."},
      {2, 19, 0, "",
       "Failed to cache the downloaded installer. Error: "
       "update_client::UnpackerError::kFailedToAddToCache."},
      {2, 4, 0, "",
       "Unpack error: update_client::UnpackerError::kUnzipFailed."},
      {3, 9, 0, "en-us",
       "Install error: update_client::InstallError::GENERIC_ERROR"},
      {4, 3, 0, "", "The installation has been cancelled."},
      {4, 2, 0, "",
       "Service error: update_client::ServiceError::UPDATE_DISABLED."},
      {5, 404, 0, "", "Update check error: HTTP 404."},
      {5, 401, 0, "",
       "Unable to connect to the Internet. HTTP 401 Unauthorized. Please "
       "check your proxy configuration."},
      {5, static_cast<int32_t>(0x80072EE7), 0, "",
       "Unable to connect to the Internet. If you use a firewall, please "
       "ensure updater.exe is in the allowlist."},
      {5, -10006, 0, "",
       "Unable to install, the application is unknown to the server."},
      {5, -10003, 0, "",
       "Update check error: update_client::ProtocolError::PARSE_FAILED."},
      {7, static_cast<int32_t>(0x80040812), 0, "",
       "Install error: Your network administrator has applied a Group Policy "
       "that prevents installation: PELZORAN_E_APP_INSTALL_DISABLED_BY_POLICY"},
      {7, static_cast<int32_t>(0x8004081F), 0, "",
       "Install error: Your network administrator has applied a Group Policy "
       "that prevents installation: "
       "PELZORAN_E_APP_UPDATE_DISABLED_BY_POLICY_MANUAL"},
      {7, static_cast<int32_t>(0x80040901), 0, "",
       "Install error: The installer process failed to start."},
      {7, 1603, 2, "",
       "Installer error: " + SystemText(1603) + "\nExtra code: 0x2."},
      {7, 3010, 0, "", "Reboot required: " + SystemText(3010)},
      {7, static_cast<int32_t>(0x80040907), 0, "",
       "Installer error: " + SystemText(1618)},
      {0, 5, 16, "", "\nExtra code: 0x10."},
      {6, 5, 0, "", ""},
      {42, 5, 0, "", ""},
      // No error code, no text, whatever else is set.
      {7, 0, 5, "", ""},
      {5, 0, 0, "", ""},
  };
  // The failure message carries the category, code and extra code, so a failing row can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(BuildInstallerText(c.category, c.code, c.extra, c.language),
              c.expected)
        << c.category << " " << c.code << " " << c.extra;
  }
}

// A snapshot with only the id and the state set; every other field keeps its default.
update_client::ComponentSnapshot Snapshot(update_client::ComponentState state) {
  update_client::ComponentSnapshot snapshot;
  snapshot.id = "{app}";
  snapshot.state = state;
  return snapshot;
}

TEST(UpdateStateFromSnapshotTest, StatesMapAndProgressPassesThrough) {
  using update_client::ComponentState;
  const std::pair<ComponentState, State> table[] = {
      {ComponentState::kNew, State::kNotStarted},
      {ComponentState::kChecking, State::kCheckingForUpdates},
      {ComponentState::kCanUpdate, State::kUpdateAvailable},
      {ComponentState::kDownloading, State::kDownloading},
      {ComponentState::kDecompressing, State::kDecompressing},
      {ComponentState::kPatching, State::kPatching},
      {ComponentState::kUpdating, State::kInstalling},
      {ComponentState::kUpdated, State::kUpdated},
      {ComponentState::kUpToDate, State::kNoUpdate},
      {ComponentState::kUpdateError, State::kUpdateError},
  };
  for (const auto& [engine, client] : table) {
    EXPECT_EQ(UpdateStateFromSnapshot(Snapshot(engine), "").state, client);
  }

  // Byte counts pass through unchanged. An unset next version prints as "invalid", and with no
  // installer result the text stays empty.
  update_client::ComponentSnapshot snapshot =
      Snapshot(ComponentState::kDownloading);
  snapshot.downloaded_bytes = 1000;
  snapshot.total_bytes = 4000;
  const UpdateService::UpdateState state =
      UpdateStateFromSnapshot(snapshot, "");
  EXPECT_EQ(state.app_id, "{app}");
  EXPECT_EQ(state.downloaded_bytes, 1000);
  EXPECT_EQ(state.total_bytes, 4000);
  EXPECT_EQ(state.next_version, "invalid");
  EXPECT_EQ(state.installer_text, "");

  snapshot.next_version = base::Version::ConstructFromString("2.3.4");
  EXPECT_EQ(UpdateStateFromSnapshot(snapshot, "").next_version, "2.3.4");
}

TEST(UpdateStateFromSnapshotTest, InstallerResultTextAndCommandLine) {
  update_client::ComponentSnapshot snapshot =
      Snapshot(update_client::ComponentState::kUpdateError);
  snapshot.error_category = update_client::ErrorCategory::kInstaller;
  snapshot.error_code = 1603;
  snapshot.extra_code1 = 2;
  // An installer result with no text of its own makes the builder supply one from the installer
  // category and the snapshot's codes.
  snapshot.installer_result.emplace();
  snapshot.installer_result->installer_cmd_line = "run.exe";
  UpdateService::UpdateState state = UpdateStateFromSnapshot(snapshot, "");
  EXPECT_EQ(state.installer_cmd_line, "run.exe");
  EXPECT_EQ(state.installer_text,
            "Installer error: " + SystemText(1603) + "\nExtra code: 0x2.");

  // Text that the installer gave wins over the built one.
  snapshot.installer_result->installer_text = "The app said no.";
  EXPECT_EQ(UpdateStateFromSnapshot(snapshot, "").installer_text,
            "The app said no.");
}

TEST(MakeEngineStateCallbackTest, FinalStateGetsTextFromItsOwnCategory) {
  std::vector<UpdateService::UpdateState> seen;
  // With a null configurator and null persisted data, only the text work and the client callback
  // run.
  update_client::StateChangeCallback callback = MakeEngineStateCallback(
      nullptr, nullptr, /*new_install=*/false, "",
      base::BindRepeating(
          [](std::vector<UpdateService::UpdateState>* seen,
             const UpdateService::UpdateState& state) {
            seen->push_back(state);
          },
          &seen));
  update_client::ComponentSnapshot snapshot =
      Snapshot(update_client::ComponentState::kDownloading);
  snapshot.error_category = update_client::ErrorCategory::kUpdateCheck;
  snapshot.error_code = 404;
  // kDownloading is not a final state, so the 404 gets no text yet even though an error is set.
  callback.Run(snapshot);
  snapshot.state = update_client::ComponentState::kUpdateError;
  callback.Run(snapshot);
  ASSERT_EQ(seen.size(), 2u);
  // Only the final state carries the text.
  EXPECT_EQ(seen[0].installer_text, "");
  EXPECT_EQ(seen[1].state, State::kUpdateError);
  EXPECT_EQ(seen[1].installer_text, "Update check error: HTTP 404.");
}

using NewInstallStateTest = test::PersistedDataTestBase;

TEST_F(NewInstallStateTest, FirstInstallThatDidNotHappenIsUnregistered) {
  struct Case {
    update_client::ComponentState final_state;
    bool new_install;
    bool registered_after;
  } cases[] = {
      {update_client::ComponentState::kUpToDate, true, false},
      {update_client::ComponentState::kUpdateError, true, false},
      {update_client::ComponentState::kUpdated, true, true},
      {update_client::ComponentState::kUpdateError, false, true},
      {update_client::ComponentState::kDownloading, true, true},
  };
  for (const Case& c : cases) {
    // Each case starts with the app registered and ends by removing it, so the cases do not affect
    // one another.
    Register("{app}", "1.0");
    bool registered_when_seen = false;
    // The client callback records, at the moment it runs, whether the app still has a valid
    // registered version.
    update_client::StateChangeCallback callback = MakeEngineStateCallback(
        nullptr, data_, c.new_install, "",
        base::BindRepeating(
            [](PersistedData* data, bool* registered,
               const UpdateService::UpdateState& state) {
              *registered = data->GetProductVersion(state.app_id).IsValid();
            },
            data_.get(), &registered_when_seen));
    callback.Run(Snapshot(c.final_state));
    // The client sees the final state after the removal.
    EXPECT_EQ(registered_when_seen, c.registered_after)
        << static_cast<int>(c.final_state) << " " << c.new_install;
    data_->RemoveApp("{app}");
  }
}

}  // namespace
}  // namespace updater
