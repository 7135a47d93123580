#include "ui/ui_thread.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(PostToUi, FromAnyThreadBeforeAndDuringTheLoopInOrder) {
    int argc = 1;
    char name[] = "ui_thread_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    const auto ui_id = std::this_thread::get_id();

    constexpr int per_thread = 500;
    std::vector<int> seen_a, seen_b;  // touched on the UI thread only
    std::atomic<bool> wrong_thread{false};
    std::atomic<bool> loop_running{false};
    std::atomic<int> ran_before_loop{0};

    auto poster = [&](std::vector<int>& seen) {
        return std::thread([&] {
            for (int i = 0; i < per_thread; ++i) {
                kc::ui::post_to_ui([&, i] {
                    if (std::this_thread::get_id() != ui_id) wrong_thread = true;
                    if (!loop_running) ++ran_before_loop;
                    seen.push_back(i);
                });
            }
        });
    };
    // Posted before the loop runs: the posters must not wait for it.
    const auto t0 = std::chrono::steady_clock::now();
    std::thread a = poster(seen_a), b = poster(seen_b);
    a.join();
    b.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(seen_a.empty());

    // Posted while the loop runs, then the quit: everything before it has run.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        kc::ui::post_to_ui([&] { seen_a.push_back(per_thread); });
        kc::ui::post_to_ui([] { QCoreApplication::quit(); });
    });
    loop_running = true;  // nothing runs between this and the loop's start
    QCoreApplication::exec();
    late.join();

    EXPECT_FALSE(wrong_thread);
    EXPECT_EQ(ran_before_loop, 0);
    ASSERT_EQ(seen_a.size(), static_cast<std::size_t>(per_thread + 1));
    ASSERT_EQ(seen_b.size(), static_cast<std::size_t>(per_thread));
    for (int i = 0; i <= per_thread; ++i) EXPECT_EQ(seen_a[static_cast<std::size_t>(i)], i);
    for (int i = 0; i < per_thread; ++i) EXPECT_EQ(seen_b[static_cast<std::size_t>(i)], i);
}
