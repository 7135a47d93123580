// A real HTTP proxy on loopback for the proxy tests: Debian's tinyproxy, run in the
// foreground with a configuration the test chooses, its log kept for the test to read.
#pragma once

#include "standins/http_standin.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kc::test {

class TinyProxy {
  public:
    struct Options {
        std::string user;      // Basic authentication is asked for when set
        std::string password;
        std::vector<unsigned short> connect_ports;  // empty: tunnels to every port
    };

    explicit TinyProxy(Options o = {}) : _port(kc::standins::free_port()) {
        std::string conf = "Port " + std::to_string(_port) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
                           "LogLevel Info\nLogFile \"" +
                           (_dir / "tinyproxy.log").string() + "\"\n";
        if (!o.user.empty()) conf += "BasicAuth " + o.user + " " + o.password + "\n";
        for (auto p : o.connect_ports) conf += "ConnectPort " + std::to_string(p) + "\n";
        write_file(_dir / "tinyproxy.conf", conf);

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string out = (_dir / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        std::string exe = "tinyproxy", d = "-d", c = "-c", path = (_dir / "tinyproxy.conf").string();
        char* argv[] = {exe.data(), d.data(), c.data(), path.data(), nullptr};
        const int rc = posix_spawnp(&_pid, "tinyproxy", &files, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&files);
        if (rc != 0) throw std::runtime_error("tinyproxy not started (is it installed?)");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!_accepts()) {
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("tinyproxy does not listen: " + read_file(out));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~TinyProxy() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int st;
            ::waitpid(_pid, &st, 0);
        }
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    unsigned short port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    std::string url_with(const std::string& userinfo) const {
        return "http://" + userinfo + "@127.0.0.1:" + std::to_string(_port);
    }
    // What tinyproxy logged: one "Request ..." line for every request or tunnel it was asked for.
    std::string log() const { return read_file(_dir / "tinyproxy.log"); }
    std::size_t requests_naming(const std::string& text) const {
        const std::string all = log();
        std::size_t n = 0;
        for (std::size_t at = all.find("Request "); at != std::string::npos;
             at = all.find("Request ", at + 1)) {
            const auto end = all.find('\n', at);
            if (all.substr(at, end - at).find(text) != std::string::npos) ++n;
        }
        return n;
    }

  private:
    bool _accepts() const {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }
    TempDir _dir;
    unsigned short _port;
    pid_t _pid = -1;
};

}  // namespace kc::test
