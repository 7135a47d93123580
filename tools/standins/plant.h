// A small plant behind the stand-in runtime, for the demo: a dozen tags that move every
// 500 ms, an alarm that comes and goes, two drivers, writes applied (the new value goes out at
// once) and hot deploys that replace the loaded project.
#pragma once

#include "standins/runtime_standin.h"

#include <boost/json/object.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kc::standins {

class Plant {
  public:
    explicit Plant(RuntimeStandIn& runtime,
                   std::chrono::milliseconds period = std::chrono::milliseconds(500));
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    boost::json::object tags() const;
    std::string project_id() const;

  private:
    void _run();
    void _write(const std::string& data);
    Reply _deploy(const Request& r);
    void _send_state();

    RuntimeStandIn& _runtime;
    const std::chrono::milliseconds _period;
    mutable std::mutex _mu;
    std::condition_variable _wake;
    bool _stop = false;
    long _tick = 0;
    boost::json::object _tags;
    bool _alarm = false;
    bool _s7_connected = true;
    std::string _project_id = "demo-linea";
    std::thread _thread;
};

}  // namespace kc::standins
