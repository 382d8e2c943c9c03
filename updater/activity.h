#ifndef UPDATER_ACTIVITY_H_
#define UPDATER_ACTIVITY_H_

// Applications report that they were used by setting the value "dr" to "1"
// (or the number 1) under their ClientState key. `ActivityStore` reads
// those bits for the update engine and, on request, clears them (writes
// "0") so that each period of use counts once. For each user it looks in
// the user's own key and in the place where a protected-mode process of
// that user has its registry writes redirected; in system scope every
// loaded user hive is searched. Clearing never creates a key or a value.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "components/update_client/persisted_data.h"
#include "updater/util/updater_scope.h"

namespace updater {

class ActivityStore : public update_client::ActivityDataService {
 public:
  explicit ActivityStore(UpdaterScope scope);
  ActivityStore(const ActivityStore&) = delete;
  ActivityStore& operator=(const ActivityStore&) = delete;
  ~ActivityStore() override;

  // The registry work runs in the thread pool; the reply comes back on the
  // calling sequence with the active ids, each once, in byte order.
  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override;
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             ActiveBitsCallback callback) override;
  // Always -2 (unknown).
  int32_t GetDaysSinceLastActive(const std::string& id) const override;
  int32_t GetDaysSinceLastCheck(const std::string& id) const override;

 private:
  const UpdaterScope scope_;
};

// The blocking reads and writes behind ActivityStore.
bool GetActiveBit(UpdaterScope scope, const std::string& id);
void ClearActiveBit(UpdaterScope scope, const std::string& id);

}  // namespace updater

#endif  // UPDATER_ACTIVITY_H_
