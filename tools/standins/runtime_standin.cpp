#include "standins/runtime_standin.h"

#include "contracts/runtime.h"

#include <condition_variable>
#include <fstream>

namespace kc::standins {

namespace rt = kc::contracts::runtime;

struct RuntimeStandIn::State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    Reply status = Reply::json(200, R"({"running": true, "project": "p1", "version": "3.2.1"})");
    Reply deploy = Reply::json(200, R"({"ok": true})");
    std::vector<std::shared_ptr<WsPeer>> open_peers;
    std::size_t opened = 0;
    std::vector<RelayMessage> received;
    std::shared_ptr<OpenLinks> shared;
    std::function<void(bool, const std::string&)> on_message;
    bool keep_received = true;
};

RuntimeStandIn::RuntimeStandIn(Options options)
    : HttpStandIn(std::move(options)), _state(std::make_shared<State>()) {
    auto s = _state;
    set_project("p1", 200, R"({"id": "p1", "name": "Linea 1"})");
    route(std::string(rt::STATUS_PATH), [s](const Request&) {
        std::lock_guard l(s->mu);
        return s->status;
    });
    route(std::string(rt::DEPLOY_PATH), [s](const Request&) {
        std::lock_guard l(s->mu);
        return s->deploy;
    });
    WsHandlers live;
    live.on_open = [s](std::shared_ptr<WsPeer> peer) {
        std::lock_guard l(s->mu);
        s->open_peers.push_back(peer);
        ++s->opened;
        if (s->shared) {
            const int now = ++s->shared->now;
            int max = s->shared->max;
            while (now > max && !s->shared->max.compare_exchange_weak(max, now)) {
            }
        }
        s->cv.notify_all();
    };
    live.on_message = [s](WsPeer&, bool text, std::string data) {
        std::function<void(bool, const std::string&)> handler;
        {
            std::lock_guard l(s->mu);
            handler = s->on_message;
            if (s->keep_received)
                s->received.push_back({text, data, std::chrono::steady_clock::now()});
            s->cv.notify_all();
        }
        if (handler) handler(text, data);
    };
    live.on_close = [s](WsPeer& peer, std::optional<int>) {
        std::lock_guard l(s->mu);
        for (auto it = s->open_peers.begin(); it != s->open_peers.end(); ++it) {
            if (it->get() == &peer) {
                s->open_peers.erase(it);
                if (s->shared) --s->shared->now;
                break;
            }
        }
        s->cv.notify_all();
    };
    ws_route("/api/runtime/ws", std::move(live));
}

void RuntimeStandIn::set_status(unsigned code, std::string body) {
    std::lock_guard l(_state->mu);
    _state->status = Reply::json(code, std::move(body));
}

void RuntimeStandIn::set_running(bool running, const std::string& project) {
    set_status(200, std::string(R"({"running": )") + (running ? "true" : "false") +
                        R"(, "project": ")" + project + R"(", "version": "3.2.1"})");
}

void RuntimeStandIn::set_project(const std::string& id, unsigned code, std::string body,
                                 std::chrono::milliseconds delay) {
    Reply r = Reply::json(code, std::move(body));
    r.delay = delay;
    reply(std::string(rt::PROJECT_PATH_PREFIX) + id, r);
}

void RuntimeStandIn::set_deploy(Reply reply) {
    std::lock_guard l(_state->mu);
    _state->deploy = std::move(reply);
}

std::size_t RuntimeStandIn::live_count() const {
    std::lock_guard l(_state->mu);
    return _state->opened;
}

int RuntimeStandIn::live_open() const {
    std::lock_guard l(_state->mu);
    return static_cast<int>(_state->open_peers.size());
}

bool RuntimeStandIn::wait_live(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(l, limit, [&] { return _state->opened >= n; });
}

bool RuntimeStandIn::wait_live_open(int n, std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(l, limit,
                               [&] { return static_cast<int>(_state->open_peers.size()) == n; });
}

void RuntimeStandIn::send_frame(std::string data, bool text) {
    std::vector<std::shared_ptr<WsPeer>> peers;
    {
        std::lock_guard l(_state->mu);
        peers = _state->open_peers;
    }
    for (auto& p : peers) p->send(data, text);
}

void RuntimeStandIn::close_live(int code) {
    std::vector<std::shared_ptr<WsPeer>> peers;
    {
        std::lock_guard l(_state->mu);
        peers = _state->open_peers;
    }
    for (auto& p : peers) p->close(code);
}

void RuntimeStandIn::hold_reads(bool hold) {
    std::vector<std::shared_ptr<WsPeer>> peers;
    {
        std::lock_guard l(_state->mu);
        peers = _state->open_peers;
    }
    for (auto& p : peers) p->hold_reads(hold);
}

void RuntimeStandIn::share_open_count(std::shared_ptr<OpenLinks> counter) {
    std::lock_guard l(_state->mu);
    _state->shared = std::move(counter);
}

std::vector<RelayMessage> RuntimeStandIn::received() const {
    std::lock_guard l(_state->mu);
    return _state->received;
}

bool RuntimeStandIn::wait_received(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock l(_state->mu);
    return _state->cv.wait_for(l, limit, [&] { return _state->received.size() >= n; });
}

void RuntimeStandIn::on_message(std::function<void(bool, const std::string&)> handler) {
    std::lock_guard l(_state->mu);
    _state->on_message = std::move(handler);
}

void RuntimeStandIn::keep_received(bool keep) {
    std::lock_guard l(_state->mu);
    _state->keep_received = keep;
}

void RuntimeStandIn::write_marker(const std::filesystem::path& folder,
                                  const std::string& name) const {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name) << R"({"port": )" << port() << "}";
}

}  // namespace kc::standins
