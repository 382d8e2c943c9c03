#ifndef INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
#define INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_

// A work item that installs a Windows service hosting a COM server, or
// upgrades the service of that name, and registers the classes and
// interfaces it serves under HKEY_LOCAL_MACHINE. Rollback restores the
// previous service (configuration, or the service itself under a new name)
// or removes the new one, and undoes the registry entries.
//
// The name in use is recorded in the 32-bit view of HKEY_LOCAL_MACHINE
// under the registry path, in a value named by the service name: when a
// service cannot be changed, a new one is made under the service name and a
// hexadecimal time, and that name is recorded, and the previous service is
// deleted. A previous service whose configuration could not be read could
// not be made again by a rollback: it stays until the item is destroyed,
// and is deleted then unless the item was rolled back. An item is
// destroyed once its list has succeeded or been rolled back. Every call to
// the Service Control Manager goes through `ScmCalls` and adds its outcome
// (0 or the Windows error) to "Setup.Install.SCM.<operation>.Result".

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "installer/util/work_item.h"

namespace installer {

class InstallServiceWorkItemImpl;

// A service's configuration. SERVICE_NO_CHANGE numbers and empty texts
// leave a field unchanged when the configuration is applied.
struct ServiceConfig {
  DWORD type = SERVICE_NO_CHANGE;
  DWORD start_type = SERVICE_NO_CHANGE;
  DWORD error_control = SERVICE_NO_CHANGE;
  std::wstring command_line;
  // Each name NUL-terminated, then one more NUL; a lone NUL means none.
  std::wstring dependencies;
  std::wstring display_name;

  bool operator==(const ServiceConfig&) const = default;
};

// The Service Control Manager calls the item makes, each as the system
// function of the same name; tests override some to inject answers.
class ScmCalls {
 public:
  virtual ~ScmCalls();
  virtual SC_HANDLE OpenSCManager(DWORD access);
  virtual SC_HANDLE OpenService(SC_HANDLE manager, const std::wstring& name,
                                DWORD access);
  virtual SC_HANDLE CreateService(SC_HANDLE manager, const std::wstring& name,
                                  const ServiceConfig& config, DWORD access);
  // Fills `config` from the service's configuration.
  virtual bool QueryServiceConfig(SC_HANDLE service, ServiceConfig& config);
  virtual bool ChangeServiceConfig(SC_HANDLE service,
                                   const ServiceConfig& config);
  virtual bool ChangeServiceDescription(SC_HANDLE service,
                                        const std::wstring& description);
  virtual bool DeleteService(SC_HANDLE service);
};

// The calls of every item and `InstallServiceWorkItem::DeleteService`: the
// system's, from a file of its own (scm_calls.cc) that test programs replace
// at link time.
ScmCalls& GetScmCalls();

class InstallServiceWorkItem : public WorkItem {
 public:
  // `com_service_command_line`'s arguments (not its program) become the
  // AppID's "ServiceParameters". `registry_path` lies below
  // HKEY_LOCAL_MACHINE.
  InstallServiceWorkItem(const std::wstring& service_name,
                         const std::wstring& display_name,
                         const std::wstring& description, DWORD start_type,
                         const base::CommandLine& service_command_line,
                         const base::CommandLine& com_service_command_line,
                         const std::wstring& registry_path,
                         const std::vector<GUID>& clsids,
                         const std::vector<GUID>& iids);
  ~InstallServiceWorkItem() override;

  // Removes the COM registration of `clsids` and `iids`, then the service
  // of the name in use and its recorded name. True when the service is
  // gone.
  static bool DeleteService(const std::wstring& service_name,
                            const std::wstring& registry_path,
                            const std::vector<GUID>& clsids,
                            const std::vector<GUID>& iids);

 private:
  bool DoImpl() override;
  void RollbackImpl() override;

  std::unique_ptr<InstallServiceWorkItemImpl> impl_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALL_SERVICE_WORK_ITEM_H_
