/*
 * Turns real-time sync status and mail-arrival records into camelCase JSON objects; optional
 * values that are absent are written as explicit nulls, not left out.
 */
#include "pelso/mail/realtime/status.hpp"

namespace pelso::mail::realtime {

void to_json(json::Json& j, const RealtimeSyncStatus& s) {
    j = json::Json::object();
    j["accountId"] = s.account_id.to_string();
    j["state"] = s.state;
    j["retryAt"] = s.retry_at ? json::Json(format_json_time(*s.retry_at)) : json::Json(nullptr);
    j["errorKind"] = s.error_kind ? json::Json(*s.error_kind) : json::Json(nullptr);
    // Always written as an array, so a status with nothing parked carries an empty list.
    json::Json parked = json::Json::array();
    for (const auto& p : s.parked_messages) parked.push_back({{"mailbox", p.mailbox}, {"uid", p.uid}, {"reason", p.reason}});
    j["parkedMessages"] = std::move(parked);
}

void to_json(json::Json& j, const MailArrival& a) {
    j = json::Json::object();
    j["eventId"] = a.event_id.to_string();
    j["accountId"] = a.account_id.to_string();
    json::Json messages = json::Json::array();
    // Qualified so the single-argument pelso::to_json is used; ordinary lookup here would first
    // find this namespace's two-argument overloads.
    for (const auto& m : a.messages) messages.push_back(pelso::to_json(m));
    j["messages"] = std::move(messages);
    j["detectedAt"] = format_json_time(a.detected_at);
}

}  // namespace pelso::mail::realtime
