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
    static constexpr std::array<std::string_view, 6> whole = {"pin", "code", "otp",
                                                              "pwd", "jwt",  "sid"};
    static constexpr std::array<std::string_view, 11> part = {
        "pass",   "token",   "secret", "credential", "auth_code", "authorization",
        "apikey", "api_key", "cookie", "session",    "bearer"};
    for (auto w : whole)
        if (k == w) return true;
    for (auto p : part)
        if (k.find(p) != std::string::npos) return true;
    return false;
}

bool base64url(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '=') return false;
    return true;
}

// A value that looks like a credential whatever its member's name: an HTTP authorization
// ("Bearer …", "Basic …") or a JSON Web Token (three base64url parts, the first a JSON header).
bool secret_value(std::string_view v) {
    auto starts = [&](std::string_view prefix) {
        if (v.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(v[i])) != prefix[i]) return false;
        return true;
    };
    if (starts("bearer ") || starts("basic ") || starts("digest ")) return true;
    const auto a = v.find('.');
    const auto b = a == std::string_view::npos ? a : v.find('.', a + 1);
    if (b == std::string_view::npos || v.find('.', b + 1) != std::string_view::npos) return false;
    return v.starts_with("eyJ") && base64url(v.substr(0, a)) &&
           base64url(v.substr(a + 1, b - a - 1)) && base64url(v.substr(b + 1));
}

bj::value masked(const bj::value& v) {
    if (v.is_string() && secret_value(v.get_string())) return bj::value("***");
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

// Commands whose members are secrets by nature (a runtime login, its token): only which
// members were there is journalled, never a value.
bool secret_command(std::string_view type) {
    return type == "auth" || type == "login" || type == "loginRequired";
}

// The head of a command's line and the command itself: as a nested value (credentials
// masked), or, past AUDIT_COMMAND_MAX, its text cut and marked; for a secret command, the
// names of its members.
bj::object command_line(const bj::object& msg, std::chrono::system_clock::time_point t) {
    const auto* type = msg.if_contains("type");
    const std::string_view type_text =
        type && type->is_string() ? std::string_view(type->get_string()) : std::string_view();
    bj::object line = head(type_text, msg, t);
    if (secret_command(type_text)) {
        bj::array members;
        for (const auto& m : msg) members.emplace_back(m.key());
        line["members"] = std::move(members);
        return line;
    }
    bj::value command = masked(msg);
    const std::string whole = kc::json::write(command);
    if (whole.size() <= AUDIT_COMMAND_MAX) {
        line["command"] = std::move(command);
    } else {
        line["command"] = cut_utf8(whole, AUDIT_COMMAND_MAX);
        line["cut"] = true;
    }
    return line;
}

}  // namespace

std::string audit_time(std::chrono::system_clock::time_point t) {
    return logging::utc_text(t, true);
}

std::string audit_command(const bj::object& msg, bool delivered,
                          std::chrono::system_clock::time_point t) {
    bj::object line = command_line(msg, t);
    line["runtime"] = delivered ? "sent" : "dropped";
    return kc::json::write(line);
}

std::string audit_refused_command(const bj::object& msg, RemoteMode mode,
                                  std::chrono::system_clock::time_point t) {
    bj::object line = command_line(msg, t);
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
    bj::object line{
        {"time", audit_time(t)}, {"type", "remoteGrant"}, {"event", "end"}, {"reason", reason}};
    if (reason == "ended") line["user"] = user;
    return kc::json::write(line);
}

std::string audit_update_offered(const std::string& version, const std::string& installed,
                                 std::chrono::system_clock::time_point t) {
    return kc::json::write(bj::object{{"time", audit_time(t)},
                                      {"type", "updateAvailable"},
                                      {"version", version},
                                      {"installed", installed}});
}

std::string audit_mode(RemoteMode mode, ModeSource source, const std::string& problem,
                       const std::string& user, std::chrono::system_clock::time_point t) {
    bj::object line{{"time", audit_time(t)},
                    {"type", "remoteMode"},
                    {"mode", mode_name(mode)},
                    {"source", source_name(source)}};
    if (!problem.empty()) line["problem"] = problem;
    if (source == ModeSource::Setting) line["user"] = user;
    return kc::json::write(line);
}

}  // namespace kc::bridge
