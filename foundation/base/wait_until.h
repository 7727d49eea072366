// Test helper: waits for a condition another thread makes true, polling,
// with a deadline so a lost event fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

template <class F>
bool waitUntil(F done, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}
