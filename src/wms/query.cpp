/*
 * Validates wms.query input, then runs one query against the program while holding a process-wide
 * try-lock. The run is a status preflight, a single start request, status polls until the program
 * reports done, and one results request. The results are accepted only if check_wms_result ties
 * them to this input. The stored secret is read before the lock and compared with the store before
 * the start and before every poll, so a disconnect or re-pairing stops the flow.
 */
#include "wms/query.hpp"

#include "wms/credential.hpp"
#include "wms/texts.hpp"
#include "json/serde.hpp"

#include <array>
#include <mutex>
#include <set>
#include <string_view>

namespace varn::wms {
namespace {

// One query at a time in the whole process; only ever tried, never waited on.
std::mutex wms_query_lock;

// ASCII letters, digits, underscore and hyphen only; any byte from 0x80 up fails, so non-ASCII
// numbers are refused.
bool is_number_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// Like a number byte, but without underscore: "AB-1" passes, "A_B" does not.
bool is_prefix_byte(unsigned char c) { return c != '_' && is_number_byte(c); }

// A key of a reply; a missing key, or a reply that is no object, reads as null.
const json::Value& member(const json::Value& reply, const char* key) {
    // Static, so the reference returned for a missing key stays valid after the call.
    static const json::Value null_value;
    if (!reply.is_object()) return null_value;
    auto it = reply.find(key);
    return it == reply.end() ? null_value : *it;
}

bool is_true(const json::Value& v) { return v.is_boolean() && v.get<bool>(); }

bool is_text(const json::Value& v, const std::string& expected) {
    return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// A non-negative JSON integer (never a float) of the given value.
bool is_count(const json::Value& v, std::size_t expected) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() == expected;
    if (v.is_number_integer()) {
        // Negative values are refused before the cast, which would otherwise turn -1 into a huge
        // unsigned count.
        auto n = v.get<std::int64_t>();
        return n >= 0 && static_cast<std::uint64_t>(n) == expected;
    }
    return false;
}

json::Value start_body(const Input& input) {
    // Numbers are joined with newlines and no trailing one: ["A1","B2"] becomes "A1\nB2".
    std::string numbers;
    for (std::size_t i = 0; i < input.numbers.size(); ++i) {
        if (i) numbers += '\n';
        numbers += input.numbers[i];
    }
    json::Value body = json::Value::object();
    body["mode"] = input.mode;
    body["numbers"] = std::move(numbers);
    body["prefix"] = input.prefix;
    body["startSequence"] = input.startSequence;
    return body;
}

json::Value query_result(const Input& input, json::Value results, json::Value status) {
    json::Value out = json::Value::object();
    out["completed"] = true;
    out["evidence"] = kEvidence;
    out["mode"] = input.mode;
    out["requestedNumbers"] = input.numbers;
    out["results"] = std::move(results);
    out["software"] = kSoftwareName;
    out["status"] = std::move(status);
    return out;
}

// The flow itself, under the query lock.
Result<json::Value> wms_query(CredentialStore& store, const std::string& owner, const std::string& secret,
                              const Input& input, const std::function<bool()>& task_finished,
                              const QueryOptions& options) {
    // The client is built per query, so each query uses the link options passed in.
    auto client = build_wms_client(options.link);
    if (!client) return std::unexpected(client.error());

    // The secret read before the query must still be the stored one: a
    // disconnect or a new pairing since then withdraws this query's right.
    auto credential_unchanged = [&] {
        // Reads the store afresh each time; a failed read also counts as changed.
        auto now = wms_credential(store, owner, std::nullopt, false);
        return now && *now == secret;
    };

    // Preflight: never start over a query the program is already running.
    auto first = wms_post(*client, kPathStatus, json::Value::object(), secret);
    if (!first) return std::unexpected(first.error());
    if (is_true(member(*first, "running"))) return fail(kWmsAlreadyRunning);
    // Cancellation is checked after the preflight and before the start, the last point where
    // nothing has been sent to the program.
    if (task_finished()) return fail(kCancelledBeforeStart);
    if (!credential_unchanged()) return fail(kRevokedBeforeStart);

    // Start, once. Whatever its failure, the program may have started the
    // query anyway, so it is never sent again.
    auto started = wms_post(*client, kPathQueryStart, start_body(input), secret);
    // The link's failure text is appended to the start-unconfirmed prefix, and the flow ends
    // without resending.
    if (!started) return std::unexpected(std::string(kStartUnconfirmed) + started.error());
    // Taken after the start reply, so the wait limit counts from then. Poll checks use a strict
    // comparison: at 180 s one more status request is sent, and at 181 s the wait times out.
    const auto start_instant = options.now();
    bool seen_running = false;

    json::Value latest;
    for (;;) {
        if (task_finished()) return fail(kStoppedWaiting);
        if (!credential_unchanged()) return fail(kRevokedWhileWaiting);
        if (options.now() - start_instant > kWaitLimit) return fail(kWaitTimedOut);

        auto status = wms_post(*client, kPathStatus, json::Value::object(), secret);
        if (!status) return std::unexpected(status.error());
        // The last status is kept because check_wms_result compares it with the results.
        latest = std::move(*status);

        const json::Value& running = member(latest, "running");
        // Running counts as ours only with the same mode and a total equal to our number count;
        // three tracking numbers need running true, mode "tracking" and total 3.
        if (is_true(running) && is_text(member(latest, "mode"), input.mode) &&
            is_count(member(latest, "total"), input.numbers.size()))
            seen_running = true;
        // A stop is checked before done, so a reply carrying both is reported as stopped.
        if (is_true(member(latest, "stopped"))) return fail(kStoppedInWms);
        // Done requires running to be the boolean false; a missing running key keeps the loop
        // polling.
        if (running.is_boolean() && !running.get<bool>() && is_text(member(latest, "phase"), "done")) {
            // A finished query this call never saw running may be an earlier
            // one: its results cannot vouch for ours.
            if (!seen_running) return fail(kNotObservedRunning);
            break;
        }
        // The pause happens only after a status that was neither stopped nor done.
        options.sleep(kPollPause);
    }

    // Results are fetched once, only after done was seen following a matching running status.
    auto results = wms_post(*client, kPathQueryResults, json::Value::object(), secret);
    if (!results) return std::unexpected(results.error());
    if (auto mismatch = check_wms_result(input, latest, *results)) return std::unexpected(std::move(*mismatch));
    return query_result(input, std::move(*results), std::move(latest));
}

}  // namespace

Result<Input> wms_input_from_json(const json::Value& v) {
    // Input's defaults (startSequence 1, empty prefix) stay for any field the reader leaves unset.
    Input r;
    const std::array<json::FieldSpec, 4> fields{{
        {"mode", [&](const json::Value& x) { return json::read_string(x, r.mode); }},
        {"numbers", [&](const json::Value& x) { return json::read_string_list(x, r.numbers); }},
        {"startSequence", [&](const json::Value& x) { return json::read_u32(x, r.startSequence); }, false},
        {"prefix", [&](const json::Value& x) { return json::read_string(x, r.prefix); }, false},
    }};
    if (auto f = json::read_record(v, {"struct Input", "struct Input with 4 elements", fields}))
        return std::unexpected(*f);
    return r;
}

Result<Input> parse_wms_query_input(const json::Value& input) {
    // The reader's own text is dropped: the user sees one message for every
    // input that does not read as a query.
    auto read = wms_input_from_json(input);
    if (!read) return fail(kInputUnreadable);
    Input record = std::move(*read);

    // Example: mode "outbound", numbers ["A-1"], startSequence 1, prefix "" passes; startSequence
    // 0 or 51 numbers fails.
    bool valid = (record.mode == "tracking" || record.mode == "outbound") && !record.numbers.empty() &&
                 record.numbers.size() <= kMaxNumbers && record.startSequence != 0 &&
                 record.prefix.size() <= kMaxPrefixBytes;
    for (unsigned char c : record.prefix) valid = valid && is_prefix_byte(c);
    for (const auto& number : record.numbers) {
        valid = valid && !number.empty() && number.size() <= kMaxNumberBytes;
        for (unsigned char c : number) valid = valid && is_number_byte(c);
    }
    if (!valid) return fail(kInputRules);

    // The views point into record.numbers, which outlives the set. ["A","A"] gives one distinct
    // value against two numbers, so it is refused.
    const std::set<std::string_view> distinct(record.numbers.begin(), record.numbers.end());
    if (distinct.size() != record.numbers.size()) return fail(kDuplicateNumbers);
    return record;
}

bool is_task_finished(AppState& state, const std::string& task_id) {
    return agent_runtime::is_task_stopped(state, task_id);
}

std::optional<std::string> check_wms_result(const Input& input, const json::Value& status, const json::Value& results) {
    // Status and results must agree on mode, total and processed; processed must equal total,
    // equal to our number count; results must say running false and not be truncated.
    const json::Value& total = member(status, "total");
    const json::Value& processed = member(status, "processed");
    const bool progress_agrees =
        is_text(member(status, "mode"), input.mode) && is_count(total, input.numbers.size()) &&
        json::equal(processed, total) && json::equal(member(results, "running"), json::Value(false)) &&
        is_text(member(results, "mode"), input.mode) && json::equal(member(results, "total"), total) &&
        json::equal(member(results, "processed"), processed) && !is_true(member(results, "truncated"));
    if (!progress_agrees) return std::string(kProgressMismatch);

    // Rows are keyed by the field that matches the mode.
    const char* row_key = input.mode == "tracking" ? "trackingNo" : "outboundOrder";
    const json::Value& rows = member(results, "results");
    if (!rows.is_array()) return std::string(kResultsMissing);

    std::set<std::string_view> requested(input.numbers.begin(), input.numbers.end());
    std::set<std::string_view> named;
    // Any row naming an unrequested number fails at once. Repeated rows collapse in named, so
    // requested {A,B} with rows A,A gives 1 ≠ 2 and is incomplete.
    for (const auto& row : rows) {
        const json::Value& number = member(row, row_key);
        if (!number.is_string() || !requested.contains(number.get_ref<const std::string&>()))
            return std::string(kResultsIncomplete);
        named.insert(number.get_ref<const std::string&>());
    }
    if (named.size() != requested.size()) return std::string(kResultsIncomplete);
    return std::nullopt;
}

Result<json::Value> run_wms_query(CredentialStore& store, const std::string& owner, const json::Value& input,
                                  const std::function<bool()>& task_finished, const QueryOptions& options) {
    // Input is judged before the credential or the lock is touched.
    auto parsed = parse_wms_query_input(input);
    if (!parsed) return std::unexpected(parsed.error());
    return run_wms_query(store, owner, *parsed, task_finished, options);
}

Result<json::Value> run_wms_query(CredentialStore& store, const std::string& owner, const Input& input,
                                  const std::function<bool()>& task_finished, const QueryOptions& options) {
    // The secret is read before locking, so a missing pairing is reported even while another query
    // runs.
    auto secret = wms_credential(store, owner, std::nullopt, false);
    if (!secret) return std::unexpected(secret.error());

    // A second concurrent call is refused at once instead of waiting; the lock is released when
    // this call returns.
    std::unique_lock lock(wms_query_lock, std::try_to_lock);
    if (!lock.owns_lock()) return fail(kQueryBusyHere);
    return wms_query(store, owner, *secret, input, task_finished, options);
}

Result<json::Value> run_wms_query_tool(CredentialStore& store, const std::string& owner, const Input& input,
                                       AppState& state, const agent_runtime::ToolCall& call,
                                       const QueryOptions& options) {
    // The task id is copied so that the check does not depend on call; state is captured by
    // reference and must outlive the query.
    const std::string task_id = call.taskId;
    return run_wms_query(
        store, owner, input, [&state, task_id] { return is_task_finished(state, task_id); }, options);
}

}  // namespace varn::wms
