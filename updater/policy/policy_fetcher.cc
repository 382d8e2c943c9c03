/*
 * Fetches cloud policies by reaching the enterprise companion over a named platform channel,
 * launching its executable when needed, and turning its reply into a result code plus an optional
 * device-management policy manager. ConnectAndLaunchServer packs its arguments into a
 * ConnectAttempt, which ConnectWithRetries carries from one thread-pool task to the next until an
 * endpoint appears or the deadline passes. Answer then posts the endpoint back to the caller's
 * sequence. PolicyFetcher::FetchPolicies starts that chain along with a time-out; OnConnected
 * sends the request and OnPoliciesFetched maps the status. Every path ends in Deliver, which runs
 * the stored callback at most once.
 */
#include "updater/policy/policy_fetcher.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/thread_pool.h"
#include "conduit/public/cpp/bindings/isolated_connection.h"
#include "conduit/public/cpp/platform/named_platform_channel.h"
#include "enterprise_companion/ipcdef/enterprise_companion_ipcdef.h"
#include "updater/persisted_data.h"
#include "updater/policy/dm_policy_manager.h"
#include "updater/update_service.h"
#include "updater/usage_stats_permissions.h"

namespace updater {

namespace ipcdef = enterprise_companion::ipcdef;

namespace {

// Base of the linear back-off: attempt n waits kRetryStep * n before attempt n + 1. Attempt 0
// therefore retries at once, and after the launch the gaps are 30, 60, 90 ms and so on.
constexpr base::TimeDelta kRetryStep = base::TimeDelta::FromMilliseconds(30);

// Every pool task here may block on file checks, a process launch or a pipe connect, hence
// MayBlock and sync primitives.
base::TaskTraits BlockingTraits() {
  return base::TaskTraits().WithMayBlock().WithBaseSyncPrimitives();
}

// State of one connection chain, owned by whichever task runs next. `reply` must run on
// `reply_runner`, the sequence that asked.
struct ConnectAttempt {
  base::Time deadline;
  const base::Clock* clock;
  bool usage_stats;
  std::string cohort;
  std::wstring server_name;
  std::optional<base::FilePath> program;
  base::RefPtr<base::SequencedTaskRunner> reply_runner;
  base::OnceCallback<void(conduit::PlatformChannelEndpoint)> reply;
};

// Runs on the pool and posts `reply` with the endpoint to the requesting sequence. On failure the
// endpoint is default-constructed and so invalid. The attempt is destroyed when this returns.
void Answer(std::unique_ptr<ConnectAttempt> attempt,
            conduit::PlatformChannelEndpoint endpoint) {
  base::RefPtr<base::SequencedTaskRunner> runner = attempt->reply_runner;
  runner->PostTask(FROM_HERE, base::BindOnce(std::move(attempt->reply),
                                             std::move(endpoint)));
}

// One attempt on the thread pool; the next one is posted from here.
void ConnectWithRetries(std::unique_ptr<ConnectAttempt> attempt, int n) {
  // The deadline is checked before each attempt. With a 6 s time-out, the chain ends at the first
  // attempt scheduled after 6 s, answering with an empty endpoint.
  if (attempt->deadline < attempt->clock->Now()) {
    VLOG(1) << "Failed to connect to EnterpriseCompanionService remote. "
               "Connection timed out.";
    Answer(std::move(attempt), {});
    return;
  }
  // Attempt 0 only probes for a server already listening; attempt 1 launches the companion from
  // attempt->program or, when that is unset, from the install folder. A missing program or a
  // failed launch answers at once instead of waiting out the deadline.
  if (n == 1) {
    const std::optional<base::FilePath> program =
        attempt->program ? attempt->program : FindCompanionExecutable();
    base::Process process;
    if (program && base::PathExists(*program)) {
      process = base::LaunchProcessFromCommandLine(
          CompanionCommandLine(*program, attempt->usage_stats, attempt->cohort),
          base::ProcessLaunchOptions());
    }
    if (!process.HasValidHandle()) {
      VLOG(1) << "Failed to connect to EnterpriseCompanionService remote. "
                 "The service could not be launched.";
      Answer(std::move(attempt), {});
      return;
    }
  }
  conduit::NamedPlatformChannelOptions options;
  options.server_name = attempt->server_name;
  options.check_server_integrity = true;
  // An invalid endpoint means nobody is listening on server_name yet, so the chain reposts itself
  // with n + 1.
  conduit::PlatformChannelEndpoint endpoint =
      conduit::NamedPlatformChannel::ConnectToServer(options);
  if (endpoint.is_valid()) {
    Answer(std::move(attempt), std::move(endpoint));
    return;
  }
  // The delay is kRetryStep * n: attempt 0 goes straight on to the launch, attempt 1 waits 30 ms
  // and attempt 2 waits 60 ms.
  base::PostDelayedPoolTask(
      FROM_HERE, BlockingTraits(),
      base::BindOnce(&ConnectWithRetries, std::move(attempt), n + 1),
      kRetryStep * n);
}

}  // namespace

CompanionConnection::CompanionConnection() = default;
CompanionConnection::CompanionConnection(CompanionConnection&&) = default;
CompanionConnection& CompanionConnection::operator=(CompanionConnection&&) =
    default;
CompanionConnection::~CompanionConnection() = default;

// Picks ProgramFilesDir on a native x86 machine and ProgramFilesX86Dir on any other architecture,
// so a 64-bit machine resolves the 32-bit folder. Returns nullopt when the path service has no
// answer.
std::optional<base::FilePath> GetCompanionInstallDirectory() {
  SYSTEM_INFO info = {};
  ::GetNativeSystemInfo(&info);
  const base::PathKey key =
      info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL
          ? base::PathKey::ProgramFilesDir
          : base::PathKey::ProgramFilesX86Dir;
  base::FilePath folder;
  if (!base::PathService::Get(key, &folder)) {
    VLOG(1) << "Can't retrieve app data directory.";
    return std::nullopt;
  }
  return folder.AppendComponent(L"Velmoria")
      .AppendComponent(L"VelmoriaEnterpriseCompanion");
}

// Returns nullopt when the folder is unknown or the executable is absent, which makes
// ConnectWithRetries report a failed launch.
std::optional<base::FilePath> FindCompanionExecutable() {
  std::optional<base::FilePath> folder = GetCompanionInstallDirectory();
  if (!folder) return std::nullopt;
  base::FilePath program = folder->AppendComponent(L"enterprise_companion.exe");
  if (!base::PathExists(program)) return std::nullopt;
  return program;
}

base::CommandLine CompanionCommandLine(const base::FilePath& program,
                                       bool usage_stats,
                                       const std::string& cohort) {
  base::CommandLine command_line = base::CommandLine::FromProgram(program);
  if (usage_stats) command_line.AppendSwitch(kCompanionUsageStatsSwitch);
  if (!cohort.empty()) {
    command_line.AppendSwitchWithUtf8Value(kCompanionCohortSwitch, cohort);
  }
  return command_line;
}

// Maps the update service's enum values onto the companion's wire numbering. A value outside the
// three cases reaches the CHECK and stops the process.
int32_t ToWireFetchReason(int32_t reason) {
  switch (static_cast<PolicyFetchReason>(reason)) {
    case PolicyFetchReason::kUnspecified:
      return 0;
    case PolicyFetchReason::kOnDemand:
      return 1;
    case PolicyFetchReason::kScheduled:
      return 2;
  }
  CHECK(false) << "policy fetch reason " << reason;
  return 0;
}

void ConnectAndLaunchServer(
    const base::Clock* clock, base::TimeDelta timeout, bool usage_stats,
    const std::string& cohort,
    base::OnceCallback<void(CompanionConnection)> callback,
    const std::wstring& server_name,
    const std::optional<base::FilePath>& program) {
  // The deadline is fixed here, from `clock`, so the whole chain, launch included, fits inside
  // `timeout`.
  auto attempt = std::make_unique<ConnectAttempt>();
  attempt->deadline = clock->Now() + timeout;
  attempt->clock = clock;
  attempt->usage_stats = usage_stats;
  attempt->cohort = cohort;
  attempt->server_name = server_name;
  attempt->program = program;
  attempt->reply_runner = base::GetCurrentSequencedTaskRunner();
  // Runs on the calling sequence. A valid endpoint becomes an isolated pipe connection whose
  // message pipe is bound to a new EnterpriseCompanionRemote. An invalid one yields an empty
  // CompanionConnection, which callers detect by its null remote.
  attempt->reply = base::BindOnce(
      [](base::OnceCallback<void(CompanionConnection)> callback,
         conduit::PlatformChannelEndpoint endpoint) {
        CompanionConnection result;
        if (endpoint.is_valid()) {
          result.connection =
              std::make_unique<conduit::IsolatedPipeConnection>();
          conduit::ScopedMessagePipeHandle pipe =
              result.connection->Connect(std::move(endpoint));
          result.remote = std::make_unique<ipcdef::EnterpriseCompanionRemote>();
          result.remote->Bind(
              conduit::PendingInterfaceRemote(std::move(pipe), 0));
        }
        std::move(callback).Run(std::move(result));
      },
      std::move(callback));
  // Starts at attempt 0. The chain keeps nothing of the caller except reply_runner and the wrapped
  // callback.
  base::PostPoolTask(
      FROM_HERE, BlockingTraits(),
      base::BindOnce(&ConnectWithRetries, std::move(attempt), 0));
}

PolicyFetcher::PolicyFetcher(PersistedData* persisted_data,
                             std::optional<bool> managed_override,
                             base::TimeDelta timeout,
                             CompanionLocation location)
    : persisted_data_(persisted_data),
      managed_override_(managed_override),
      timeout_(timeout),
      location_(std::move(location)) {}

// A fetcher destroyed with a fetch still open answers kErrorPolicyFetchNoAnswer with no manager,
// so that fetch still gets its single answer.
PolicyFetcher::~PolicyFetcher() {
  if (pending_callback_) {
    std::move(pending_callback_)
        .Run(kErrorPolicyFetchNoAnswer, base::RefPtr<PolicyManagerInterface>());
  }
}

void PolicyFetcher::FetchPolicies(int32_t reason, FetchCallback callback) {
  VLOG(1) << "FetchPolicies";
  // fetching_ is never reset, so a second call on the same fetcher fails this CHECK.
  CHECK(!fetching_);
  fetching_ = true;
  pending_callback_ = std::move(callback);
  // The time-out does nothing once a result came first or the fetcher is
  // gone (its destruction delivered the result).
  base::GetCurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(&PolicyFetcher::Deliver, weak_factory_.GetWeakPointer(),
                     kErrorPolicyFetchNoAnswer,
                     base::RefPtr<PolicyManagerInterface>()),
      timeout_);

  // Read on the calling sequence. Without persisted data the cohort is empty, so no cohort switch
  // is passed, and the scope defaults to system.
  const std::string cohort =
      persisted_data_ ? persisted_data_->GetCohort(kEnterpriseCompanionAppId)
                      : std::string();
  const UpdaterScope scope =
      persisted_data_ ? persisted_data_->scope() : UpdaterScope::kSystem;
  // The usage-stats check runs on the pool, and the reply holds a strong reference so the fetcher
  // outlives the hop. The same timeout_ bounds both the connection chain and the delayed Deliver
  // above.
  base::PostPoolTaskAndReplyWithResult(
      FROM_HERE, BlockingTraits(),
      base::BindOnce(&AnyAppEnablesUsageStats, scope),
      base::BindOnce(
          [](base::RefPtr<PolicyFetcher> self, int32_t reason,
             std::string cohort, bool usage_stats) {
            ConnectAndLaunchServer(
                base::DefaultClockInstance(), self->timeout_, usage_stats,
                cohort,
                base::BindOnce(&PolicyFetcher::OnConnected, self, reason),
                self->location_.server_name, self->location_.program);
          },
          base::RefPtr<PolicyFetcher>(this), reason, cohort));
}

void PolicyFetcher::OnConnected(int32_t reason,
                                CompanionConnection connection) {
  VLOG(1) << "OnConnected";
  // A null remote means the connection chain ran out of time or could not launch the companion.
  if (!connection.remote) {
    VLOG(1) << "Failed to establish IPC connection with the companion app "
               "for policy fetch.";
    Deliver(kErrorPolicyFetchNoCompanion, nullptr);
    return;
  }
  // Stored so that the remote, and with it the pending FetchPolicies reply, stays alive until
  // Deliver drops it.
  connection_ = std::move(connection);
  (*connection_.remote)
      ->FetchPolicies(ToWireFetchReason(reason),
                      base::BindOnce(&PolicyFetcher::OnPoliciesFetched,
                                     base::RefPtr<PolicyFetcher>(this)));
}

void PolicyFetcher::OnPoliciesFetched(
    std::optional<ipcdef::EnterpriseCompanionStatus> status) {
  if (!status) {
    VLOG(1) << "Received null status from out-of-process fetcher.";
    Deliver(kErrorPolicyFetchNoAnswer, nullptr);
    return;
  }
  VLOG(1) << "Policy fetch status: " << status->code
          << ", space: " << status->space
          << ", description: " << status->description;
  // Evaluated on this sequence in both branches below; a location-provided storage takes
  // precedence over the default one.
  const auto storage = [this] {
    return location_.storage ? location_.storage.Run()
                             : enterprise_companion::GetDefaultDMStorage();
  };
  // Space 0 counts as success whatever the code (space 0 with code 7 also gives 0). The manager is
  // built from the cache on the pool, and a null storage gives result 0 with no manager.
  if (status->space == 0) {
    base::PostPoolTaskAndReplyWithResult(
        FROM_HERE, BlockingTraits(),
        base::BindOnce(
            [](base::RefPtr<enterprise_companion::DMStorage> storage,
               std::optional<bool> managed_override) {
              return storage ? CreateDMPolicyManager(*storage, managed_override)
                             : base::RefPtr<PolicyManagerInterface>();
            },
            storage(), managed_override_),
        base::BindOnce(
            [](base::RefPtr<PolicyFetcher> self,
               base::RefPtr<PolicyManagerInterface> manager) {
              self->Deliver(0, std::move(manager));
            },
            base::RefPtr<PolicyFetcher>(this)));
    return;
  }
  // Space 3 with code 0 gives 0 unless enrollment is mandatory, in which case it gives
  // kErrorPolicyFetchEnrollmentMandatory. Space 3 with code 5, or any other space, gives
  // kErrorPolicyFetchFailedStatus. No manager is passed on these paths.
  int32_t result = kErrorPolicyFetchFailedStatus;
  if (status->space == 3 && status->code == 0) {
    base::RefPtr<enterprise_companion::DMStorage> dm_storage = storage();
    result = dm_storage && dm_storage->IsEnrollmentMandatory()
                 ? kErrorPolicyFetchEnrollmentMandatory
                 : 0;
  }
  Deliver(result, nullptr);
}

// Can run more than once per fetch, for example for the answer and later the time-out. Each run
// drops whatever connection is held, but only the first finds pending_callback_ set.
void PolicyFetcher::Deliver(int32_t result,
                            base::RefPtr<PolicyManagerInterface> manager) {
  // The link is dropped after the current task: a reply may be running
  // inside it.
  base::GetCurrentSequencedTaskRunner()->PostTask(
      FROM_HERE,
      base::BindOnce([](CompanionConnection) {}, std::move(connection_)));
  if (!pending_callback_) return;
  std::move(pending_callback_).Run(result, std::move(manager));
}

// Uses the default CompanionLocation: the production server name, the installed executable and the
// default DM storage.
base::RefPtr<PolicyFetcher> CreatePolicyFetcher(
    PersistedData* persisted_data, std::optional<bool> managed_override,
    base::TimeDelta timeout) {
  return base::MakeRefCounted<PolicyFetcher>(persisted_data, managed_override,
                                             timeout);
}

}  // namespace updater
