#include "net/name_lookup.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace kc::net {

namespace asio = boost::asio;
using asio::ip::tcp;

// How often a waiting caller looks for its answer. The lookup thread never touches the loop (it
// may outlive it at exit); device probes come every 15 s, so this costs nothing that shows.
constexpr std::chrono::milliseconds POLL{20};

namespace {

struct Lookup {
    bool done = false;
    boost::system::error_code ec;
    std::vector<asio::ip::address> addresses;
};

}  // namespace

struct NameLookups::State {
    std::mutex mu;
    std::size_t max_in_flight;
    std::chrono::seconds failures_kept;
    std::size_t started = 0;
    std::map<std::string, std::shared_ptr<Lookup>> pending;  // by name, while under way
    // Names whose last lookup failed (a silent name server, an unknown name), until when they
    // fail at once: they cannot take every slot again at the next cycle.
    std::map<std::string,
             std::pair<std::chrono::steady_clock::time_point, boost::system::error_code>>
        failed;
};

NameLookups::NameLookups(std::size_t max_in_flight, std::chrono::seconds failures_kept)
    : _state(std::make_shared<State>()) {
    _state->max_in_flight = max_in_flight;
    _state->failures_kept = failures_kept;
}

NameLookups& NameLookups::for_connections() {
    static auto* lookups = new NameLookups(32, std::chrono::seconds(0));
    return *lookups;
}

NameLookups::~NameLookups() = default;  // threads still looking hold the state themselves

std::size_t NameLookups::in_flight() const {
    std::lock_guard l(_state->mu);
    return _state->pending.size();
}

std::size_t NameLookups::started() const {
    std::lock_guard l(_state->mu);
    return _state->started;
}

asio::awaitable<std::vector<tcp::endpoint>> NameLookups::resolve(std::string host,
                                                                 unsigned short port) {
    std::shared_ptr<Lookup> lookup;
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (;;) {
        bool started = false;
        {
            std::lock_guard l(_state->mu);
            if (auto f = _state->failed.find(host); f != _state->failed.end()) {
                if (std::chrono::steady_clock::now() < f->second.first)
                    throw boost::system::system_error(f->second.second);
                _state->failed.erase(f);
            }
            auto it = _state->pending.find(host);
            if (it != _state->pending.end()) {
                lookup = it->second;
            } else if (_state->pending.size() < _state->max_in_flight) {
                lookup = std::make_shared<Lookup>();
                _state->pending.emplace(host, lookup);
                ++_state->started;
                started = true;
            }
        }
        if (started) {
            try {
                std::thread([state = _state, lookup, host] {
                    asio::io_context io;
                    tcp::resolver r(io);
                    boost::system::error_code ec;
                    std::vector<asio::ip::address> found;
                    for (const auto& e : r.resolve(host, "", ec))
                        found.push_back(e.endpoint().address());
                    std::lock_guard done(state->mu);
                    if (!ec && found.empty()) ec = asio::error::host_not_found;
                    if (ec && state->failures_kept.count() > 0)
                        state->failed[host] = {
                            std::chrono::steady_clock::now() + state->failures_kept, ec};
                    lookup->ec = ec;
                    lookup->addresses = std::move(found);
                    lookup->done = true;
                    state->pending.erase(host);
                }).detach();
            } catch (const std::system_error&) {
                std::lock_guard l(_state->mu);
                _state->pending.erase(host);
                throw std::runtime_error("risoluzione del nome non avviata");
            }
        }
        if (lookup) break;
        // No slot yet: this name waits for one, for as long as its caller waits.
        tick.expires_after(POLL);
        boost::system::error_code waited;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        if (waited == asio::error::operation_aborted)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    for (;;) {
        {
            std::lock_guard l(_state->mu);
            if (lookup->done) break;
        }
        tick.expires_after(POLL);
        boost::system::error_code waited;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        if (waited == asio::error::operation_aborted)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
    std::lock_guard l(_state->mu);
    if (lookup->ec) throw boost::system::system_error(lookup->ec);
    std::vector<tcp::endpoint> out;
    for (const auto& a : lookup->addresses) out.emplace_back(a, port);
    if (out.empty()) throw boost::system::system_error(asio::error::host_not_found);
    co_return out;
}

}  // namespace kc::net
