#include "session/resume.h"

#include "net/blocking_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace kc::session {

namespace asio = boost::asio;

struct BackgroundResume::State {
    using Strand = asio::strand<asio::thread_pool::executor_type>;
    explicit State(Strand s) : strand(s), timer(s) {}

    // Timer work runs on the strand only; `stopped` and `finished` are read from any thread.
    Strand strand;
    asio::steady_timer timer;
    std::shared_ptr<AuthState> auth;
    std::function<void()> on_resumed;
    ResumeTimings timings;
    std::uint64_t started_at = 0;
    std::chrono::milliseconds delay{};

    mutable std::mutex mu;
    bool stopped = false;
    bool finished = false;

    bool is_stopped() const {
        std::lock_guard lock(mu);
        return stopped;
    }
    void finish() {
        std::lock_guard lock(mu);
        finished = true;
    }

    static void arm(const std::shared_ptr<State>& s) {
        s->timer.expires_after(s->delay);
        s->timer.async_wait([s](boost::system::error_code) { attempt(s); });
    }

    static void attempt(const std::shared_ptr<State>& s) {
        // A sign-in or logout by the user ends the attempts, and so does a stop.
        if (s->is_stopped() || s->auth->generation() != s->started_at) return s->finish();
        const ResumeOutcome outcome = s->auth->resume_once();
        if (outcome == ResumeOutcome::Resumed) {
            if (!s->is_stopped() && s->on_resumed) s->on_resumed();
            return s->finish();
        }
        if (outcome != ResumeOutcome::Unreachable || s->is_stopped()) return s->finish();
        s->delay = std::min(s->delay * 2, s->timings.max);
        arm(s);
    }
};

BackgroundResume::BackgroundResume(std::shared_ptr<AuthState> auth,
                                   std::function<void()> on_resumed, ResumeTimings timings)
    : _state(std::make_shared<State>(asio::make_strand(net::BlockingPool::shared().executor()))) {
    _state->started_at = auth->generation();
    _state->auth = std::move(auth);
    _state->on_resumed = std::move(on_resumed);
    _state->timings = timings;
    _state->delay = timings.first;
    if (net::BlockingPool::shared().is_shut_down()) {
        _state->finish();
        return;
    }
    asio::post(_state->strand, [s = _state] { State::arm(s); });
}

BackgroundResume::~BackgroundResume() { stop(); }

void BackgroundResume::stop() {
    {
        std::lock_guard lock(_state->mu);
        _state->stopped = true;
    }
    asio::post(_state->strand, [s = _state] { s->timer.cancel(); });
}

bool BackgroundResume::finished() const {
    std::lock_guard lock(_state->mu);
    return _state->finished;
}

}  // namespace kc::session
