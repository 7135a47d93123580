// Headless Chromium driven through its DevTools protocol, for the viewer page tests: open a
// page, evaluate expressions in it, take a screenshot. The browser runs in a process group of
// its own, ended as a whole.
#pragma once

#include "json/wire.h"
#include "net/http_client.h"
#include "net/loop.h"
#include "net/websocket.h"
#include "support/on_loop.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>

#include <openssl/evp.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace kc::test {

class Chromium {
  public:
    explicit Chromium(const std::string& url) {
        const std::string profile = (_dir / "profile").string();
        std::vector<std::string> args = {"chromium",
                                         "--headless=new",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--no-first-run",
                                         "--disable-extensions",
                                         "--disable-background-networking",
                                         "--hide-scrollbars",
                                         "--window-size=1280,1000",
                                         "--user-data-dir=" + profile,
                                         "--remote-debugging-port=0",
                                         url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        const std::string out = (_dir / "chromium.txt").string();
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        const int rc = posix_spawnp(&_pid, "chromium", &files, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("chromium not started (is it installed?)");
        _loop.start();

        // The browser writes its port into the profile once it listens.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string port;
        while (port.empty()) {
            std::ifstream in(_dir / "profile" / "DevToolsActivePort");
            std::getline(in, port);
            if (!port.empty()) break;
            if (std::chrono::steady_clock::now() > end)
                throw std::runtime_error("chromium has no DevTools port: " + read_file(out));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The page's own endpoint.
        kc::net::HttpClient http(nullptr);
        std::string ws;
        while (ws.empty()) {
            auto list = kc::json::read_text(
                http.request({.url = "http://127.0.0.1:" + port + "/json/list"}).body);
            if (list && list->is_array())
                for (const auto& t : list->get_array())
                    if (t.is_object() && t.at("type") == "page")
                        ws = std::string(t.at("webSocketDebuggerUrl").as_string());
            if (ws.empty()) {
                if (std::chrono::steady_clock::now() > end)
                    throw std::runtime_error("chromium shows no page");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        kc::net::WsOptions o;
        o.idle_timeout = std::chrono::milliseconds(0);
        o.max_message = 64u * 1024 * 1024;  // screenshots
        _link = on_loop(_loop, kc::net::WsLink::open(ws, {}, nullptr, o));
    }

    ~Chromium() {
        if (_link) on_loop(_loop, [](std::shared_ptr<kc::net::WsLink> l) -> boost::asio::awaitable<int> {
                l->close_now();
                co_return 0;
            }(_link));
        _loop.stop();
        _loop.join_for(std::chrono::seconds(5));
        if (_pid > 0) {
            ::kill(-_pid, SIGKILL);
            int st;
            ::waitpid(_pid, &st, 0);
        }
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // One protocol call; its "result", or an exception with the browser's error.
    boost::json::value call(const std::string& method, boost::json::object params = {}) {
        const long id = ++_next_id;
        const std::string request = kc::json::write(
            boost::json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
        auto link = _link;
        const std::string answer = on_loop(
            _loop, [](std::shared_ptr<kc::net::WsLink> l, std::string req,
                      long want) -> boost::asio::awaitable<std::string> {
                co_await l->send(std::move(req));
                for (;;) {
                    auto m = co_await l->read();
                    auto v = kc::json::read_text(m.data);
                    if (!v || !v->is_object()) continue;
                    const auto* got = v->get_object().if_contains("id");
                    if (got && got->is_int64() && got->as_int64() == want) co_return m.data;
                }
            }(link, request, id));
        auto v = kc::json::read_text(answer);
        if (!v || !v->is_object()) throw std::runtime_error("unreadable answer to " + method);
        if (const auto* e = v->get_object().if_contains("error"))
            throw std::runtime_error(method + ": " + kc::json::write(*e));
        return v->get_object().at("result");
    }

    // The value of a JavaScript expression in the page (null when it throws).
    boost::json::value eval(const std::string& expression) {
        const auto r = call("Runtime.evaluate", {{"expression", expression},
                                                 {"returnByValue", true},
                                                 {"awaitPromise", true}});
        if (r.as_object().contains("exceptionDetails")) return nullptr;
        const auto& result = r.at("result").as_object();
        const auto* value = result.if_contains("value");
        return value ? *value : boost::json::value(nullptr);
    }
    std::string text(const std::string& expression) {
        const auto v = eval(expression);
        return v.is_string() ? std::string(v.as_string()) : std::string();
    }
    // Evaluates until the expression is true, or the limit.
    bool wait_true(const std::string& expression, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto v = eval(expression);
            if (v.is_bool() && v.as_bool()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    void screenshot(const std::filesystem::path& file) {
        const auto r = call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}});
        const std::string b64(r.at("data").as_string());
        std::string png(b64.size() / 4 * 3 + 3, '\0');
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                                      reinterpret_cast<const unsigned char*>(b64.data()),
                                      static_cast<int>(b64.size()));
        if (n < 0) throw std::runtime_error("screenshot not base64");
        std::size_t size = static_cast<std::size_t>(n);
        for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) --size;  // padding
        png.resize(size);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << png;
    }

  private:
    TempDir _dir;
    pid_t _pid = -1;
    kc::net::BridgeLoop _loop;
    std::shared_ptr<kc::net::WsLink> _link;
    long _next_id = 0;
};

}  // namespace kc::test
