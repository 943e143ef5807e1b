#pragma once
// An object that counts its own destruction: held by a task's frame, it tells
// a frame that was destroyed from one that is still held somewhere.

#include <atomic>

namespace zun::test {

class DestroyCount {
public:
    explicit DestroyCount(std::atomic<int>& count) : count_(count) {}
    DestroyCount(const DestroyCount&) = delete;
    DestroyCount& operator=(const DestroyCount&) = delete;
    ~DestroyCount() { ++count_; }

private:
    std::atomic<int>& count_;
};

}  // namespace zun::test
