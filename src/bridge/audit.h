// The journal of what remote viewers made the agent do on the plant (audit.log in the data
// folder): one JSON line per command or request from the relay that was acted on, and every
// decision of site control. Secrets never reach it: the deploy token is left out, commands that
// are secrets by nature (a runtime login) keep only their member names, and in the others
// members named like a credential and values that look like one are masked.
#pragma once

#include "base/journal.h"
#include "bridge/remote_control.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kc::bridge {

// The journal's file and its rotation, as connect.log's.
inline constexpr std::string_view AUDIT_FILE = "audit.log";
// A forwarded command is kept up to this many bytes, and marked when cut.
inline constexpr std::size_t AUDIT_COMMAND_MAX = 4096;

// UTC, ISO 8601, milliseconds: "2026-12-17T09:30:00.125Z".
std::string audit_time(std::chrono::system_clock::time_point t);

// The lines, each a JSON object with "time" and "type" first.
// A command of the forward set; `delivered` false when there was no local link to take it.
std::string audit_command(const boost::json::object& msg, bool delivered,
                          std::chrono::system_clock::time_point t);
// A plant-changing command the site's mode held back (`mode`: the mode in force).
std::string audit_refused_command(const boost::json::object& msg, RemoteMode mode,
                                  std::chrono::system_clock::time_point t);
// A deploy request and its result (never its token).
std::string audit_deploy(const boost::json::object& msg, const boost::json::object& result,
                         std::chrono::system_clock::time_point t);
// A LAN scan request and its result.
std::string audit_scan(const boost::json::object& msg, const boost::json::object& result,
                       std::chrono::system_clock::time_point t);

// Site control: a question put to the person at the PC, how it ended (and who answered), a
// grant's start and end, and a change of the mode.
std::string audit_question(const Question& q, std::chrono::system_clock::time_point t);
std::string audit_answer(const Question& q, AnswerKind a, const std::string& user,
                         std::chrono::system_clock::time_point t);
std::string audit_grant_start(std::chrono::system_clock::time_point until, const std::string& user,
                              std::chrono::system_clock::time_point t);
// `reason`: "expired", "ended" (by the person), "mode" (the mode changed).
std::string audit_grant_end(std::string_view reason, const std::string& user,
                            std::chrono::system_clock::time_point t);
std::string audit_mode(RemoteMode mode, ModeSource source, const std::string& problem,
                       const std::string& user, std::chrono::system_clock::time_point t);

// A newer release the service offers an install IT updates (said once a day).
std::string audit_update_offered(const std::string& version, const std::string& installed,
                                 std::chrono::system_clock::time_point t);

}  // namespace kc::bridge
