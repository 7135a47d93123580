// Starting the agent as a child process with a chosen environment, for whole-agent tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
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
          const std::vector<std::string>& unset = {}) {
        std::vector<std::string> flat = environment_with(set, unset);
        std::vector<char*> envp;
        for (auto& s : flat) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string arg0 = exe;
        char* argv[] = {arg0.data(), nullptr};
        if (posix_spawn(&_pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) _pid = -1;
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

}  // namespace kc::test
