// Name lookups that nothing important waits behind: the device targets' host names. Each lookup
// runs on a thread of its own, detached, so one that hangs (a name server that never answers)
// holds no pool that sign-in or refresh use, and quitting never waits for it. A name already
// being looked up is not asked again, and at most `max_in_flight` names are looked up at once;
// past that a name waits for a slot, within its caller's own time. A caller that gives up (its
// time limit, a stop) leaves the lookup to end on its own; its answer then only serves a later
// caller of the same name. A name whose lookup failed fails at once for `failures_kept` (a
// minute for the device targets), so names on a silent name server cannot take the slots from
// the others cycle after cycle.
//
// `for_connections()` serves every connection the agent opens (sign-in, relay, release check):
// their own time limit and quit never wait for a lookup the system has not ended, and a failure
// is not kept (the next attempt asks again).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kc::net {

class NameLookups {
  public:
    explicit NameLookups(std::size_t max_in_flight = 32,
                         std::chrono::seconds failures_kept = std::chrono::seconds(60));
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    // The addresses of `host` with `port`; throws boost::system::system_error when the name does
    // not resolve. Cancellable (a time limit around it ends it, also while it waits for a slot).
    boost::asio::awaitable<std::vector<boost::asio::ip::tcp::endpoint>> resolve(
        std::string host, unsigned short port);

    // The lookups every outgoing connection uses (never destroyed: lookups still under way at
    // exit end on their own threads).
    static NameLookups& for_connections();

    // Names being looked up right now.
    std::size_t in_flight() const;
    // Lookups started so far (one per name while it is under way).
    std::size_t started() const;

    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace kc::net
