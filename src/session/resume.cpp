#include "session/resume.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kc::session {

struct BackgroundResume::State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool finished = false;
};

BackgroundResume::BackgroundResume(std::shared_ptr<AuthState> auth,
                                   std::function<void()> on_resumed, ResumeTimings timings)
    : _state(std::make_shared<State>()) {
    const std::uint64_t started_at = auth->generation();
    std::thread([state = _state, auth = std::move(auth), on_resumed = std::move(on_resumed),
                 timings, started_at] {
        auto delay = timings.first;
        for (;;) {
            {
                std::unique_lock lock(state->mu);
                if (state->cv.wait_for(lock, delay, [&] { return state->stopped; })) break;
            }
            // A sign-in or logout by the user ends the attempts.
            if (auth->generation() != started_at) break;
            const ResumeOutcome outcome = auth->resume_once();
            if (outcome == ResumeOutcome::Resumed) {
                bool stopped;
                {
                    std::lock_guard lock(state->mu);
                    stopped = state->stopped;
                }
                if (!stopped && on_resumed) on_resumed();
                break;
            }
            if (outcome != ResumeOutcome::Unreachable) break;
            delay = std::min(delay * 2, timings.max);
        }
        std::lock_guard lock(state->mu);
        state->finished = true;
        state->cv.notify_all();
    }).detach();
}

BackgroundResume::~BackgroundResume() { stop(); }

void BackgroundResume::stop() {
    std::lock_guard lock(_state->mu);
    _state->stopped = true;
    _state->cv.notify_all();
}

bool BackgroundResume::finished() const {
    std::lock_guard lock(_state->mu);
    return _state->finished;
}

}  // namespace kc::session
