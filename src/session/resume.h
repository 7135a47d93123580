// Keeps trying to resume the stored sign-in while the service cannot be reached, so a PC whose
// agent starts before its network is up signs itself in once the network comes.
#pragma once

#include "session/auth_client.h"

#include <chrono>
#include <functional>
#include <memory>

namespace kc::session {

inline constexpr std::chrono::milliseconds RESUME_RETRY_FIRST{5000};
inline constexpr std::chrono::milliseconds RESUME_RETRY_MAX{300000};

struct ResumeTimings {
    std::chrono::milliseconds first = RESUME_RETRY_FIRST;
    std::chrono::milliseconds max = RESUME_RETRY_MAX;
};

// Attempts run on the blocking pool, after waits of first, 2×first, … up to max; no thread is
// held while waiting. They end when the sign-in is resumed (then `on_resumed` runs on a pool
// thread), when the service refuses the token (it is deleted), when someone signs in or out
// meanwhile, or on `stop`. Stop it before the pool is shut down.
class BackgroundResume {
  public:
    BackgroundResume(std::shared_ptr<AuthState> auth, std::function<void()> on_resumed,
                     ResumeTimings timings = {});
    ~BackgroundResume();
    BackgroundResume(const BackgroundResume&) = delete;
    BackgroundResume& operator=(const BackgroundResume&) = delete;

    void stop();
    // True once the attempts have ended, whatever the reason.
    bool finished() const;

  private:
    struct State;
    std::shared_ptr<State> _state;
};

}  // namespace kc::session
