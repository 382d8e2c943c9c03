#ifndef COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_
#define COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_

// The "download" operation: checks that the disk has room for twice the
// file, downloads it with a downloader chain (which also checks its
// SHA-256), writes one event per download attempt and passes the verified
// file on. Its input is not used.

#include <cstdint>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_ptr.h"
#include "components/update_client/configurator.h"
#include "components/update_client/pipeline.h"
#include "url/url.h"

namespace update_client {

base::OnceClosure DownloadOperation(
    base::RefPtr<Configurator> config, const std::string& app_id,
    AvailableSpaceCallback get_available_space, bool is_foreground,
    const std::vector<url::Url>& urls, int64_t size,
    const std::string& expected_hash, PipelineEventCallback event_callback,
    PipelineStateCallback state_callback,
    DownloadProgressCallback download_progress_callback,
    const base::FilePath& input,
    base::OnceCallback<void(const OperationResult&)> callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_OP_DOWNLOAD_H_
