// SPDX-License-Identifier: GPL-3.0-or-later
#include "ruleset_api.h"

#include "journal.h"
#include "json_io.h"
#include "nft_errors.h"

#include <algorithm>
#include <chrono>

namespace fenceloom {

namespace {

using nlohmann::json;

json pending_json(const Pending& pending)
{
    // The window runs on the monotonic clock; confirm_by is its wall-clock
    // name.
    const auto remaining = pending.deadline - std::chrono::steady_clock::now();
    const long long left = std::max<long long>(0, std::chrono::ceil<std::chrono::seconds>(remaining).count());
    json out = {{"id", pending.id}, {"confirm_by", pending.confirm_by}, {"seconds_left", left}};
    if (!pending.user.empty())
        out["user"] = pending.user;
    return out;
}

// An entry as the API shows it.
json entry_json(const HistoryEntry& entry)
{
    auto text_or_null = [](const std::string& text) { return text.empty() ? json(nullptr) : json(text); };
    auto id_or_null = [](const std::optional<long long>& id) { return id ? json(*id) : json(nullptr); };
    return {{"id", entry.id},
            {"time", entry.time},
            {"user", entry.user},
            {"token_label", entry.token_label ? json(*entry.token_label) : json(nullptr)},
            {"outcome", outcome_name(entry.outcome)},
            {"error", text_or_null(entry.error)},
            {"output", entry.outcome == Outcome::refused ? json(entry.output) : json(nullptr)},
            {"restored_from", id_or_null(entry.restored_from)},
            {"comment", text_or_null(entry.comment)},
            {"replaced", id_or_null(entry.replaced)},
            {"live", entry.live},
            {"baseline", entry.baseline}};
}

HttpAnswer internal_error()
{
    return error_answer(500, "internal error");
}

// The connection that carried an install is closed after its answer, and
// so is every idle one accepted before it: a browser's Keep then opens a
// new connection without anyone doing anything different.
HttpAnswer apply_answer(WebApp& app, const ApplyResult& result)
{
    switch (result.status) {
    case ApplyStatus::installed: {
        HttpAnswer answer = json_answer(200, pending_json(result.pending));
        answer.close = true;
        answer.close_older = true;
        // Timed from now, when the ruleset is live: the client may open its
        // next connection as soon as the bytes leave, a little before the
        // write is seen to have ended.
        answer.written = [&app, id = result.pending.id, at = std::chrono::steady_clock::now()] {
            std::lock_guard hold(app.last_install.lock);
            app.last_install.id = id;
            app.last_install.answered = at;
        };
        return answer;
    }
    case ApplyStatus::refused: {
        json lines = json::array();
        for (const NftError& error : parse_nft_errors(result.output, app.settings.files.test))
            lines.push_back({{"line", error.line},
                             {"col_start", error.col_start},
                             {"col_end", error.col_end},
                             {"message", error.message}});
        return error_answer(422, "nft refused the ruleset.", {{"output", result.output}, {"lines", lines}});
    }
    case ApplyStatus::include_refused:
        return error_answer(422, result.error, {{"include_dirs", app.web.include_dirs}});
    case ApplyStatus::not_recorded:
        return error_answer(
            507,
            "The apply cannot be recorded, so nothing was installed; the server cannot write its state.");
    case ApplyStatus::busy:
        return error_answer(409, "Another apply is waiting for confirmation.",
                            {{"pending", pending_json(result.pending)}});
    case ApplyStatus::supervisor_gone:
        return error_answer(503, "The supervisor is not running; the ruleset cannot be installed.");
    case ApplyStatus::failed:
        log_warning("an apply could not start: " + result.error);
        return internal_error();
    }
    return internal_error();
}

// True when the request's connection was accepted after the answer to
// apply `id` was written. An existing connection survives a ruleset that
// lets no new one in, so only a new one shows that the way in still works.
// An apply is pending from before its install starts: until its answer is
// out, whatever connection a confirmation comes over proves nothing.
bool over_new_connection(WebApp& app, const HttpRequest& request, long long id)
{
    std::lock_guard hold(app.last_install.lock);
    return app.last_install.id == id && request.accepted > app.last_install.answered;
}

// The entry `id` and its text, or the answer that says why not.
std::optional<HttpAnswer> entry_or_refusal(ApplyRecords& records, long long id, HistoryEntry& entry,
                                           std::string& text)
{
    bool found = false;
    if (Failure f = find_history_entry(records, id, entry, &text, found)) {
        log_warning("history entry " + std::to_string(id) + ": " + *f);
        return internal_error();
    }
    if (!found)
        return error_answer(404, "There is no history entry " + std::to_string(id) + ".");
    return std::nullopt;
}

// A whole number from the query, or nothing when absent; false when given
// but not a number in [low, high].
bool query_number(const HttpRequest& request, const char* name, long long low, long long high,
                  std::optional<long long>& out)
{
    const std::optional<std::string> text = query_param(request, name);
    if (!text)
        return true;
    if (text->empty() || text->size() > 15 || text->find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(*text);
    return *out >= low && *out <= high;
}

std::optional<std::string> token_label_of(const Caller& caller)
{
    return caller.token_label.empty() ? std::nullopt : std::optional(caller.token_label);
}

}  // namespace

HttpAnswer get_ruleset(WebApp& app, const Call&)
{
    std::string text;
    if (Failure f = read_live_ruleset(app.applier, text)) {
        log_warning(*f);
        return internal_error();
    }
    const std::optional<Pending> pending = pending_apply(app.applier.records);
    std::optional<long long> live_id;
    std::string live_text;
    if (Failure f = live_history_entry(app.applier.records, live_id, live_text))
        log_warning(*f);
    const json hand_edited =
        live_id && live_text != text ? json{{"id", *live_id}, {"text", live_text}} : json(nullptr);
    return json_answer(200, {{"text", text},
                             {"pending", pending ? pending_json(*pending) : json(nullptr)},
                             {"hand_edited", hand_edited}});
}

HttpAnswer post_apply(WebApp& app, const Call& call)
{
    std::string text;
    const JsonBody body = read_ruleset_body(call.request, text);
    if (body.refusal)
        return *body.refusal;
    ApplyRequest apply{call.caller.user, token_label_of(call.caller), text, "", std::nullopt};
    if (body.object.contains("comment") && !take_string(body.object, "comment", apply.comment))
        return error_answer(400, "Give the comment as a string.");
    if (apply.comment.size() > 1000)
        return error_answer(400, "The comment is longer than 1000 bytes.");
    return apply_answer(app, apply_ruleset(app.applier, apply));
}

HttpAnswer post_confirm(WebApp& app, const Call& call)
{
    JsonBody body = read_json_body(call.request);
    if (body.refusal)
        return *body.refusal;
    long long id = 0;
    if (!take_id(body.object, "id", id))
        return error_answer(400, "Give the apply to confirm as the integer \"id\".");
    const std::optional<Pending> pending = pending_apply(app.applier.records);
    if (pending && pending->id == id && !over_new_connection(app, call.request, id)) {
        // Closed with every idle connection as old, so that a retry cannot
        // help but come over a new one.
        HttpAnswer answer = error_answer(
            409,
            "A confirmation must arrive over a new connection, to prove that new connections still get in; "
            "this one was opened before the apply.",
            {{"reason", "new-connection"}});
        answer.close = true;
        answer.close_older = true;
        return answer;
    }
    switch (confirm_apply(app.applier, call.caller.user, id)) {
    case ConfirmStatus::not_pending:
        return error_answer(409, "Apply " + std::to_string(id) + " is not waiting for confirmation.");
    case ConfirmStatus::not_recorded:
        return error_answer(
            507, "The confirmation cannot be recorded; the apply will be rolled back at its deadline.");
    case ConfirmStatus::confirmed:
        break;
    }
    return json_answer(200, {{"id", id}, {"outcome", outcome_name(Outcome::confirmed)}});
}

HttpAnswer get_history(WebApp& app, const Call& call)
{
    HistoryQuery query;
    std::optional<long long> limit;
    if (!query_number(call.request, "before", 1, 999999999999999, query.before) ||
        !query_number(call.request, "limit", 1, 500, limit))
        return error_answer(400, "Give before as an entry id and limit as a number from 1 to 500.");
    query.limit = static_cast<int>(limit.value_or(50));
    query.user = query_param(call.request, "user");
    std::vector<HistoryEntry> entries;
    bool more = false;
    // An outcome no entry can have matches none.
    const std::optional<std::string> outcome = query_param(call.request, "outcome");
    if (outcome)
        query.outcome = outcome_named(*outcome);
    if (!outcome || query.outcome) {
        if (Failure f = list_history(app.applier.records, query, entries, more)) {
            log_warning(*f);
            return internal_error();
        }
    }
    json list = json::array();
    for (const HistoryEntry& entry : entries)
        list.push_back(entry_json(entry));
    return json_answer(200, {{"entries", list}, {"more", more}});
}

HttpAnswer get_history_entry(WebApp& app, const Call& call)
{
    HistoryEntry entry;
    std::string text;
    if (std::optional<HttpAnswer> refusal = entry_or_refusal(app.applier.records, call.id, entry, text))
        return *refusal;
    json out = entry_json(entry);
    out["text"] = text;
    return json_answer(200, out);
}

HttpAnswer post_restore(WebApp& app, const Call& call)
{
    HistoryEntry entry;
    std::string text;
    if (std::optional<HttpAnswer> refusal = entry_or_refusal(app.applier.records, call.id, entry, text))
        return *refusal;
    return apply_answer(
        app, apply_ruleset(app.applier, {call.caller.user, token_label_of(call.caller), text, "", call.id}));
}

}  // namespace fenceloom
