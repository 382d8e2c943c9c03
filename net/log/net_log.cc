/*
 * Sends log entries to registered observers, each with its own capture mode. AddEntry builds the
 * parameters once per observer through a callback that receives that observer's mode. For heavily
 * redacted observers it keeps only names on a fixed allow list. A bitmask of the modes in use is
 * rebuilt under lock_ whenever the observer list changes, and lets AddEntry return early when
 * nobody listens. NetLogWithSource binds a log to a fresh source id and offers helpers that shape
 * common parameters; without a log its events are dropped.
 */
#include "net/log/net_log.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/check.h"
#include "net/base/net_errors.h"

namespace net {
namespace {

// Sorted, for a binary search.
constexpr std::array<std::string_view, 48> kHeavilyRedactedAllowList = {
    "allow_cached_response",
    "allow_dns_over_https_upgrade",
    "append_to_multi_label_name",
    "attempts",
    "backup_job",
    "byte_count",
    "cached",
    "can_use_insecure_dns_transactions",
    "can_use_secure_dns_transactions",
    "dns_over_tls_active",
    "dns_query_type",
    "doh_attempts",
    "elapsed",
    "error_ttl_sec",
    "expect_spdy",
    "extraction_error",
    "get_address_net_error",
    "get_sts_state_result",
    "host_found_in_hsts_bypass_list",
    "ipv6_available",
    "is_preconnect",
    "is_speculative",
    "load_flags",
    "method",
    "ndots",
    "net_error",
    "num_hosts",
    "os_error",
    "priority",
    "privacy_mode",
    "queued_transactions",
    "request_type",
    "rotate",
    "secure",
    "secure_dns_mode",
    "secure_dns_policy",
    "should_upgrade_to_ssl",
    "should_wait",
    "source_dependency",
    "started_transactions",
    "thread_number",
    "timedout",
    "timeout",
    "transactions_needed",
    "type",
    "unhandled_options",
    "use_local_ipv6",
    "using_quic",
};

// Names not on the allow list are dropped with their values; an empty input gives an empty result.
base::ValueDict FilterForHeavilyRedacted(base::ValueDict params) {
  base::ValueDict filtered;
  for (auto [key, value] : params) {
    if (IsAllowedForHeavilyRedacted(key)) {
      filtered.SetValue(key, std::move(value));
    }
  }
  return filtered;
}

}  // namespace

bool IsAllowedForHeavilyRedacted(std::string_view name) {
  // binary_search needs the list in sorted order, so a name added out of order can silently fail
  // to match.
  return std::binary_search(kHeavilyRedactedAllowList.begin(),
                            kHeavilyRedactedAllowList.end(), name);
}

NetLog::NetLog() = default;

NetLog::~NetLog() = default;

void NetLog::AddObserver(ThreadSafeObserver* observer, NetLogCaptureMode mode) {
  base::AutoLock hold(lock_);
  for (const Observer& existing : observers_) {
    // Adding the same observer twice is a fatal CHECK failure, so no observer is notified twice
    // per entry.
    CHECK(existing.observer != observer);
  }
  observers_.push_back({observer, mode});
  UpdateCaptureModes();
}

void NetLog::RemoveObserver(ThreadSafeObserver* observer) {
  base::AutoLock hold(lock_);
  // Removing an observer that was never added changes nothing.
  std::erase_if(observers_, [observer](const Observer& existing) {
    return existing.observer == observer;
  });
  UpdateCaptureModes();
}

void NetLog::UpdateCaptureModes() {
  uint8_t modes = 0;
  for (const Observer& existing : observers_) {
    // Each mode sets the bit at its enum value: a mode with value 2 sets 1 << 2 = 4. Two observers
    // with the same mode set that bit only once.
    modes |= static_cast<uint8_t>(1u << static_cast<uint8_t>(existing.mode));
  }
  // Stored in an atomic so the capturing check can read it without taking lock_.
  capture_modes_.store(modes);
}

void NetLog::AddEntry(NetLogEventType type, const NetLogSource& source,
                      NetLogEventPhase phase, ParamsBuilder build_params) {
  // Skips the clock read and the lock when no observer is registered.
  if (!IsCapturing()) return;
  // Read once, so every observer gets the same time for this entry.
  const base::TimeTicks now = base::TimeTicksNow();
  base::AutoLock hold(lock_);
  for (const Observer& existing : observers_) {
    // The builder runs once per observer with that observer's mode, so it may leave out heavy data
    // for lighter modes.
    base::ValueDict params = build_params(existing.mode);
    if (existing.mode == NetLogCaptureMode::kHeavilyRedacted) {
      params = FilterForHeavilyRedacted(std::move(params));
    }
    const NetLogEntry entry{type, source, phase, now, std::move(params)};
    // Observers are called with lock_ held, and base::Lock is not reentrant. OnAddEntry must
    // therefore not call AddObserver, RemoveObserver or AddEntry on this log.
    existing.observer->OnAddEntry(entry);
  }
}

NetLogWithSource NetLogWithSource::Make(NetLog* log, NetLogSourceType type) {
  NetLogWithSource result;
  // A null log gives an object with no log, whose event calls all return at once.
  if (!log) return result;
  result.log_ = log;
  result.source_ = {type, log->NextId()};
  return result;
}

void NetLogWithSource::AddEvent(NetLogEventType type, NetLogEventPhase phase,
                                NetLog::ParamsBuilder build_params) const {
  if (!log_) return;
  log_->AddEntry(type, source_, phase, build_params);
}

void NetLogWithSource::BeginEvent(NetLogEventType type) const {
  AddEvent(type, NetLogEventPhase::kBegin,
           [](NetLogCaptureMode) { return base::ValueDict(); });
}

void NetLogWithSource::EndEventWithNetErrorCode(NetLogEventType type,
                                                int net_error) const {
  AddEvent(type, NetLogEventPhase::kEnd, [net_error](NetLogCaptureMode) {
    base::ValueDict params;
    // A successful end carries no parameters; only a failure adds net_error.
    if (net_error != OK) params.SetInt("net_error", net_error);
    return params;
  });
}

void NetLogWithSource::AddEventWithNetErrorCode(NetLogEventType type,
                                                int net_error) const {
  AddEvent(type, NetLogEventPhase::kNone, [net_error](NetLogCaptureMode) {
    base::ValueDict params;
    params.SetInt("net_error", net_error);
    return params;
  });
}

void NetLogWithSource::AddEventWithOsError(NetLogEventType type, int net_error,
                                           int os_error) const {
  AddEvent(type, NetLogEventPhase::kNone,
           [net_error, os_error](NetLogCaptureMode) {
             base::ValueDict params;
             params.SetInt("net_error", net_error);
             params.SetInt("os_error", os_error);
             return params;
           });
}

void NetLogWithSource::AddByteTransferEvent(
    NetLogEventType type, std::span<const uint8_t> bytes) const {
  // The lambda keeps the span, not a copy of the bytes. It runs inside AddEntry, so the bytes need
  // only live through this call.
  AddEvent(type, NetLogEventPhase::kNone, [bytes](NetLogCaptureMode mode) {
    base::ValueDict params;
    params.SetInt("byte_count", static_cast<int32_t>(bytes.size()));
    // Raw bytes go only to observers capturing everything. All others, heavily redacted ones
    // included, get just byte_count, which is on the allow list.
    if (mode == NetLogCaptureMode::kEverything) {
      params.SetStringMove("bytes", base::EncodeBase64(bytes));
    }
    return params;
  });
}

}  // namespace net
