/*
 * Turns an UpdateRequest into the server's JSON by filling base::ValueDict trees. Serialize sets
 * the top-level members, the hw and os objects and one object per app from SerializeApp, which
 * nests SerializePing, then wraps everything under "request" and writes it in one pass. Members
 * are set one after another into the same dict, so setting an existing key replaces its value, and
 * the order of the set calls decides which of two same-named members survives.
 * BuildUpdateCheckHeaders stands apart and only formats header values from its arguments.
 */
#include "components/update_client/protocol_serializer.h"

#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/json/json_writer.h"
#include "base/values.h"

namespace update_client {

namespace {

// Left out of "acceptformat" for servers that predate them.
constexpr char kCompatProtocolsSwitch[] = "component-updater-compat-protocols";

// The switch removes "xz" and "zucc" from the list; with no command line object the full list is
// sent.
std::string AcceptFormat() {
  const base::CommandLine* command_line =
      base::CommandLine::ForCurrentProcess();
  if (command_line && command_line->HasSwitch(kCompatProtocolsSwitch))
    return "crx3,download,puff,run";
  return "crx3,download,puff,run,xz,zucc";
}

base::ValueDict SerializePing(const UpdateRequest::Ping& ping) {
  base::ValueDict result;
  if (!ping.ping_freshness.empty())
    result.SetStringView("ping_freshness", ping.ping_freshness);
  // Active days prefer the date form "ad"; "a" is written only when no date is known, and neither
  // when both are absent. The check day is always written: "rd" with a date, otherwise "r", so a
  // ping with only days_since_last_check 4 gives {"r":4}.
  if (ping.date_last_active) {
    result.SetInt("ad", *ping.date_last_active);
  } else if (ping.days_since_last_active) {
    result.SetInt("a", *ping.days_since_last_active);
  }
  if (ping.date_last_check) {
    result.SetInt("rd", *ping.date_last_check);
  } else {
    result.SetInt("r", ping.days_since_last_check);
  }
  return result;
}

base::ValueDict SerializeApp(const UpdateRequest::App& app) {
  base::ValueDict result;
  result.SetStringView("appid", app.app_id);
  result.SetStringView("version", app.version);
  auto set_if_not_empty = [&result](std::string_view key,
                                    const std::string& value) {
    if (!value.empty()) result.SetStringView(key, value);
  };
  set_if_not_empty("ap", app.ap);
  set_if_not_empty("brand", app.brand);
  set_if_not_empty("lang", app.lang);
  // -2 marks an unknown install date; any other value, 0 included, is written.
  if (app.install_date != -2) result.SetInt("installdate", app.install_date);
  set_if_not_empty("iid", app.install_id);
  set_if_not_empty("installsource", app.install_source);
  set_if_not_empty("installedby", app.installed_by);
  set_if_not_empty("release_channel", app.release_channel);
  set_if_not_empty("cohort", app.cohort);
  set_if_not_empty("cohortname", app.cohort_name);
  set_if_not_empty("cohorthint", app.cohort_hint);
  // enabled is written whenever it is set, false as well as true.
  if (app.enabled) result.SetBool("enabled", *app.enabled);
  if (!app.cached_hashes.empty()) {
    base::ValueList items;
    for (const std::string& hash : app.cached_hashes)
      items.AppendDict(base::ValueDict().WithString("sha256", hash));
    result.SetList("cached_items", std::move(items));
  }
  if (app.disabled_reasons && !app.disabled_reasons->empty()) {
    base::ValueList reasons;
    for (int32_t reason : *app.disabled_reasons)
      reasons.AppendDict(base::ValueDict().WithInt("reason", reason));
    result.SetList("disabled", std::move(reasons));
  }
  // Installer attributes come after the fixed members above, so a same-named attribute such as
  // "appid" replaces them; members set below, such as "ping", replace the attribute in turn.
  for (const auto& [name, value] : app.installer_attributes)
    result.SetStringView(name, value);
  // A present update check is written even when no flag is set, as "updatecheck":{}; only flags
  // that are true appear.
  if (app.update_check) {
    const UpdateRequest::UpdateCheck& check = *app.update_check;
    base::ValueDict update_check;
    if (check.update_disabled) update_check.SetBool("updatedisabled", true);
    if (check.rollback_allowed) update_check.SetBool("rollback_allowed", true);
    if (check.same_version_update_allowed)
      update_check.SetBool("sameversionupdate", true);
    if (!check.target_version_prefix.empty()) {
      update_check.SetStringView("targetversionprefix",
                                 check.target_version_prefix);
    }
    result.SetDict("updatecheck", std::move(update_check));
  }
  if (!app.data.empty()) {
    base::ValueList data;
    for (const UpdateRequest::Data& item : app.data) {
      base::ValueDict element;
      element.SetStringView("name", item.name);
      // Every data item keeps its name; only "install" items get "index" and only "untrusted" ones
      // get "#text", so items with any other name carry nothing else.
      if (item.name == "install") {
        element.SetStringView("index", item.install_data_index);
      } else if (item.name == "untrusted") {
        element.SetStringView("#text", item.untrusted_data);
      }
      data.AppendDict(std::move(element));
    }
    result.SetList("data", std::move(data));
  }
  if (app.ping) result.SetDict("ping", SerializePing(*app.ping));
  if (app.events) {
    base::ValueList events;
    for (const base::ValueDict& event : *app.events) {
      // An empty event dict stops the process instead of being sent.
      CHECK(!event.IsEmpty());
      events.AppendDict(event.Clone());
    }
    result.SetList("events", std::move(events));
  }
  return result;
}

}  // namespace

std::string JsonRequestSerializer::Serialize(
    const UpdateRequest& request) const {
  base::ValueDict r;
  r.SetStringView("protocol", request.protocol_version);
  r.SetBool("ismachine", request.is_machine);
  r.SetStringView("dedup", "cr");
  r.SetStringView("acceptformat", AcceptFormat());
  // Additional attributes replace the protocol, ismachine, dedup and acceptformat values set
  // above, but are themselves replaced by sessionid and the members set after it.
  for (const auto& [name, value] : request.additional_attributes)
    r.SetStringView(name, value);
  r.SetStringView("sessionid", request.session_id);
  r.SetStringView("requestid", request.request_id);
  r.SetStringView("@updater", request.updater_name);
  r.SetStringView("prodversion", request.product_version);
  r.SetStringView("updaterversion", request.updater_version);
  r.SetStringView("@os", request.operating_system);
  r.SetStringView("arch", request.arch);
  if (request.is_wow64) r.SetBool("wow64", true);
  if (!request.updater_channel.empty())
    r.SetStringView("updaterchannel", request.updater_channel);
  if (!request.product_channel.empty())
    r.SetStringView("prodchannel", request.product_channel);
  if (!request.download_preference.empty())
    r.SetStringView("dlpref", request.download_preference);
  if (request.domain_joined) r.SetBool("domainjoined", *request.domain_joined);

  base::ValueDict hw;
  hw.SetInt("physmemory", request.hw.physmemory);
  hw.SetBool("sse", request.hw.sse);
  hw.SetBool("sse2", request.hw.sse2);
  hw.SetBool("sse3", request.hw.sse3);
  hw.SetBool("sse41", request.hw.sse41);
  hw.SetBool("sse42", request.hw.sse42);
  hw.SetBool("ssse3", request.hw.ssse3);
  hw.SetBool("avx", request.hw.avx);
  r.SetDict("hw", std::move(hw));

  base::ValueDict os;
  os.SetStringView("platform", request.os.platform);
  os.SetStringView("arch", request.os.arch);
  if (!request.os.version.empty())
    os.SetStringView("version", request.os.version);
  r.SetDict("os", std::move(os));

  // An empty app list leaves "apps" out entirely instead of writing [].
  if (!request.apps.empty()) {
    base::ValueList apps;
    for (const UpdateRequest::App& app : request.apps)
      apps.AppendDict(SerializeApp(app));
    r.SetList("apps", std::move(apps));
  }

  base::ValueDict root;
  root.SetDict("request", std::move(r));
  std::string text;
  // Doubles with whole values are written as integers; if writing fails the caller gets an empty
  // string rather than partial text.
  if (!base::WriteJsonWithOptions(root, base::IntegralDoublesAsIntegers, &text,
                                  base::kJsonMaxDepth)) {
    return std::string();
  }
  return text;
}

std::map<std::string, std::string> BuildUpdateCheckHeaders(
    const std::string& updater_name, const base::Version& version,
    const std::vector<std::string>& app_ids, bool is_foreground) {
  // Only the first 30 ids are sent: with 31 ids the header ends at the thirtieth, and with none
  // its value is an empty string.
  constexpr size_t kMaxAppIdsInHeader = 30;
  std::string ids;
  for (size_t i = 0; i < app_ids.size() && i < kMaxAppIdsInHeader; ++i) {
    if (i) ids += ",";
    ids += app_ids[i];
  }
  return {
      {"X-Vesk-Update-Updater", updater_name + "-" + version.GetString()},
      {"X-Vesk-Update-Interactivity", is_foreground ? "fg" : "bg"},
      {"X-Vesk-Update-AppId", ids},
  };
}

}  // namespace update_client
