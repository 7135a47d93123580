// Starting the agent as a child process with a chosen environment, for whole-agent tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

extern char** environ;

namespace kc::test {

// This process's environment with `set` applied over it and `unset` removed, as
// "NAME=value" texts for a child.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& set,
                                                 const std::vector<std::string>& unset = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& u : unset) env.erase(u);
    for (const auto& [k, v] : set) env[k] = v;
    std::vector<std::string> flat;
    for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
    return flat;
}

class Child {
  public:
    // Starts `exe` with the current environment, `set` applied over it and `unset` removed.
    Child(const std::string& exe, const std::map<std::string, std::string>& set,
          const std::vector<std::string>& unset = {})
        : Child(std::vector<std::string>{exe}, set, unset) {}
    // Starts args[0] with the arguments after it.
    Child(std::vector<std::string> args, const std::map<std::string, std::string>& set,
          const std::vector<std::string>& unset = {}, posix_spawn_file_actions_t* files = nullptr) {
        std::vector<std::string> flat = environment_with(set, unset);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&_pid, args.at(0).c_str(), files, nullptr, argv.data(), envp.data()) != 0)
            _pid = -1;
    }
    ~Child() {
        if (_pid > 0 && !_status) {
            ::kill(_pid, SIGKILL);
            int st;
            ::waitpid(_pid, &st, 0);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return _pid > 0; }
    pid_t pid() const { return _pid; }
    void signal(int sig) const { ::kill(_pid, sig); }

    // The exit status once the process has ended within `limit`.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!_status) {
            int st = 0;
            const pid_t r = ::waitpid(_pid, &st, WNOHANG);
            if (r == _pid) {
                _status = st;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return _status;
    }

  private:
    pid_t _pid = -1;
    std::optional<int> _status;
};

struct Output {
    std::optional<int> status;  // the exit status; none when `limit` ran out (it was killed)
    std::string text;           // standard output and error together
};

// Runs args[0] with its arguments and collects what it prints, for at most `limit`.
inline Output run_capture(std::vector<std::string> args,
                          const std::map<std::string, std::string>& set,
                          std::chrono::milliseconds limit) {
    Output out;
    int fds[2];
    if (::pipe(fds) != 0) return out;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], 1);
    posix_spawn_file_actions_adddup2(&files, fds[1], 2);
    posix_spawn_file_actions_addclose(&files, fds[0]);
    Child child(std::move(args), set, {}, &files);
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (child.started()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        out.status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    }
    return out;
}

}  // namespace kc::test
