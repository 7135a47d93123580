// Signing in and out from a terminal, for an agent that runs as a service on a box with no
// screen: the same requests, messages and rules as the login window. The session is stored for
// the data folder, where a running service picks it up.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace kc::app {

// What the terminal sign-in reads: a line, shown or hidden as typed (a password). Nothing when
// the input has ended.
using ReadLine = std::function<std::optional<std::string>(const char* prompt, bool hidden)>;

// Prompts on the terminal (standard input and output), echo off for the password.
ReadLine terminal_reader(std::FILE* out);

// `--login`: e-mail, password and, when the account asks, the verification code; 0 once the
// session is stored, 1 on a refused or failed sign-in (its reason on `out`).
int run_terminal_login(const std::filesystem::path& data_folder, const ReadLine& read,
                       std::FILE* out);
// `--logout`: the stored session of this data folder is forgotten; 0.
int run_terminal_logout(const std::filesystem::path& data_folder, std::FILE* out);

}  // namespace kc::app
