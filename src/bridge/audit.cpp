#include "bridge/audit.h"

#include "bridge/protocol.h"
#include "json/wire.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace kc::bridge {

namespace bj = boost::json;

namespace {

// Member names that carry a credential, compared without case: the whole name, or a part of it.
bool secret_name(std::string_view key) {
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::array<std::string_view, 4> whole = {"pin", "code", "otp", "pwd"};
    static constexpr std::array<std::string_view, 5> part = {"pass", "token", "secret",
                                                             "credential", "auth_code"};
    for (auto w : whole)
        if (k == w) return true;
    for (auto p : part)
        if (k.find(p) != std::string::npos) return true;
    return false;
}

bj::value masked(const bj::value& v) {
    if (v.is_object()) {
        bj::object out;
        for (const auto& m : v.get_object())
            out[m.key()] = secret_name(m.key()) ? bj::value("***") : masked(m.value());
        return out;
    }
    if (v.is_array()) {
        bj::array out;
        for (const auto& e : v.get_array()) out.push_back(masked(e));
        return out;
    }
    return v;
}

// The first `max` bytes of `text`, never ending inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
    if (text.size() <= max) return text;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

bj::object head(std::string_view type, const bj::object& msg,
                std::chrono::system_clock::time_point t) {
    bj::object line{{"time", audit_time(t)}, {"type", type}};
    if (const auto* vid = msg.if_contains("_vid")) line["viewer"] = *vid;
    return line;
}

}  // namespace

std::string audit_time(std::chrono::system_clock::time_point t) {
    return logging::utc_text(t, true);
}

std::string audit_command(const bj::object& msg, bool delivered,
                          std::chrono::system_clock::time_point t) {
    const auto* type = msg.if_contains("type");
    bj::object line = head(type && type->is_string() ? std::string_view(type->get_string()) : "",
                           msg, t);
    const std::string whole = kc::json::write(masked(msg));
    const std::string_view kept = cut_utf8(whole, AUDIT_COMMAND_MAX);
    line["command"] = kept;
    if (kept.size() < whole.size()) line["cut"] = true;
    line["runtime"] = delivered ? "sent" : "dropped";
    return kc::json::write(line);
}

std::string audit_refused_command(const bj::object& msg, RemoteMode mode,
                                  std::chrono::system_clock::time_point t) {
    const auto* type = msg.if_contains("type");
    bj::object line = head(type && type->is_string() ? std::string_view(type->get_string()) : "",
                           msg, t);
    const std::string whole = kc::json::write(masked(msg));
    const std::string_view kept = cut_utf8(whole, AUDIT_COMMAND_MAX);
    line["command"] = kept;
    if (kept.size() < whole.size()) line["cut"] = true;
    line["runtime"] = "refused";
    line["remote_commands"] = mode_name(mode);
    return kc::json::write(line);
}

std::string audit_deploy(const bj::object& msg, const bj::object& result,
                         std::chrono::system_clock::time_point t) {
    bj::object line = head("deployProject", msg, t);
    line["requestId"] = member_or_null(msg, "requestId");
    const auto* project = msg.if_contains("project");
    line["project"] = project && project->is_object() ? member_or_null(project->get_object(), "id")
                                                      : bj::value(nullptr);
    line["actor"] = member_or_null(msg, "actor");
    const auto* ok = result.if_contains("ok");
    if (ok && ok->is_bool() && ok->get_bool()) {
        line["result"] = "ok";
    } else {
        line["result"] = "error";
        line["error"] = masked(member_or_null(result, "error"));
    }
    return kc::json::write(line);
}

std::string audit_scan(const bj::object& msg, const bj::object& result,
                       std::chrono::system_clock::time_point t) {
    bj::object line = head("scanNetwork", msg, t);
    line["requestId"] = member_or_null(msg, "requestId");
    line["subnet"] = member_or_null(result, "subnet");
    if (const auto* error = result.if_contains("error"); error && !error->is_null()) {
        line["error"] = *error;
    } else {
        const auto* found = result.if_contains("found");
        line["found"] = found && found->is_array() ? found->get_array().size() : 0;
    }
    return kc::json::write(line);
}

namespace {

bj::object question_head(std::string_view type, const Question& q,
                         std::chrono::system_clock::time_point t) {
    bj::object line{{"time", audit_time(t)}, {"type", type}, {"request", kind_name(q.kind)}};
    if (!q.viewer.is_null()) line["viewer"] = q.viewer;
    line["who"] = q.who;
    return line;
}

}  // namespace

std::string audit_question(const Question& q, std::chrono::system_clock::time_point t) {
    bj::object line = question_head("remoteQuestion", q, t);
    line["what"] = q.what;
    return kc::json::write(line);
}

std::string audit_answer(const Question& q, AnswerKind a, const std::string& user,
                         std::chrono::system_clock::time_point t) {
    bj::object line = question_head("remoteAnswer", q, t);
    line["answer"] = answer_name(a);
    // Only a click has someone behind it.
    if (a == AnswerKind::Allowed || a == AnswerKind::Refused || a == AnswerKind::Closed)
        line["user"] = user;
    return kc::json::write(line);
}

std::string audit_grant_start(std::chrono::system_clock::time_point until, const std::string& user,
                              std::chrono::system_clock::time_point t) {
    return kc::json::write(bj::object{{"time", audit_time(t)},
                                      {"type", "remoteGrant"},
                                      {"event", "start"},
                                      {"until", audit_time(until)},
                                      {"user", user}});
}

std::string audit_grant_end(std::string_view reason, const std::string& user,
                            std::chrono::system_clock::time_point t) {
    bj::object line{{"time", audit_time(t)}, {"type", "remoteGrant"}, {"event", "end"},
                    {"reason", reason}};
    if (reason == "ended") line["user"] = user;
    return kc::json::write(line);
}

std::string audit_mode(RemoteMode mode, ModeSource source, const std::string& problem,
                       const std::string& user, std::chrono::system_clock::time_point t) {
    bj::object line{{"time", audit_time(t)}, {"type", "remoteMode"}, {"mode", mode_name(mode)},
                    {"source", source_name(source)}};
    if (!problem.empty()) line["problem"] = problem;
    if (source == ModeSource::Setting) line["user"] = user;
    return kc::json::write(line);
}

}  // namespace kc::bridge
