// The stand-in of a local Kestrune runtime: status, project documents, the live WebSocket
// (frames sent on request, commands recorded) and the deploy endpoint, bound where told.
#pragma once

#include "standins/cloud_standin.h"

#include <atomic>
#include <filesystem>

namespace kc::standins {

// Counts live links open at once, across every runtime that shares it.
struct OpenLinks {
    std::atomic<int> now{0};
    std::atomic<int> max{0};
};

class RuntimeStandIn : public HttpStandIn {
  public:
    explicit RuntimeStandIn(Options options = {});

    // The status answer (default: 200, running, project "p1", version "3.2.1").
    void set_status(unsigned code, std::string body);
    void set_running(bool running, const std::string& project = "p1");
    // The document of a project id (default: "p1" → {"id": "p1", "name": "Linea 1"}).
    void set_project(const std::string& id, unsigned code, std::string body,
                     std::chrono::milliseconds delay = {});
    // The deploy answer.
    void set_deploy(Reply reply);

    // Live links.
    std::size_t live_count() const;  // opened so far
    int live_open() const;
    bool wait_live(std::size_t n, std::chrono::milliseconds limit) const;
    bool wait_live_open(int n, std::chrono::milliseconds limit) const;
    void send_frame(std::string data, bool text = true);  // to every open live link
    void close_live(int code);
    // The open live links stop reading (a runtime whose command handler is stuck) or go on;
    // links opened later read as usual.
    void hold_reads(bool hold);
    void share_open_count(std::shared_ptr<OpenLinks> counter);

    // Messages received on live links, in order.
    std::vector<RelayMessage> received() const;
    bool wait_received(std::size_t n, std::chrono::milliseconds limit) const;

    // Called (on the stand-in's thread) for every message on a live link.
    void on_message(std::function<void(bool text, const std::string& data)> handler);
    // A long run keeps no copy of what the live links bring.
    void keep_received(bool keep);

    // A running-ports marker for this runtime's port.
    void write_marker(const std::filesystem::path& folder, const std::string& name) const;

    struct State;

  private:
    std::shared_ptr<State> _state;
};

}  // namespace kc::standins
