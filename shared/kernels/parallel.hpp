// Work split into blocks over several threads, with the calling thread polled between blocks.
//
// No Python here: the caller releases the interpreter lock around `parallel_blocks` and gives a
// `poll` that may take the lock back for a moment (to check for Ctrl-C, or to report progress).
// Blocks are claimed in order from a shared counter, so which thread runs a block never changes
// what the block computes; bodies that write only their own block's output stay deterministic.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane::kernels {

// Thrown by `parallel_blocks` when `poll` asked to stop.
struct Stopped {};

// Number of blocks of at most `block` items covering `count` items.
constexpr std::size_t block_count(std::size_t count, std::size_t block) {
    return block == 0 ? 0 : (count + block - 1) / block;
}

// Runs `body(begin, end, worker)` for every block [begin, end) of [0, count) cut every `block`
// items, on `threads` threads (the calling thread is one of them; `worker` is 0 .. threads-1, for
// per-thread scratch space). `poll(done_blocks, total_blocks)` runs on the calling thread only:
// between its own blocks, and every `poll_interval` while it waits for the others. When it
// returns false, no further block starts and `Stopped` is thrown once the running ones end. The
// first exception of a body is rethrown on the calling thread after every thread has stopped.
template <typename Body, typename Poll>
void parallel_blocks(std::size_t count, std::size_t block, unsigned threads, Body&& body, Poll&& poll,
                     std::chrono::milliseconds poll_interval = std::chrono::milliseconds(50)) {
    const std::size_t total = block_count(count, block);
    if (total == 0) return;
    threads = static_cast<unsigned>(std::clamp<std::size_t>(threads, 1, total));

    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    std::exception_ptr failure;
    std::mutex mutex;
    std::condition_variable finished;
    unsigned running = threads - 1;

    auto run_one = [&](unsigned worker) -> bool {
        if (stop.load(std::memory_order_relaxed)) return false;
        const std::size_t b = next.fetch_add(1, std::memory_order_relaxed);
        if (b >= total) return false;
        try {
            body(b * block, std::min(count, (b + 1) * block), worker);
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
            return false;
        }
        done.fetch_add(1, std::memory_order_relaxed);
        return true;
    };

    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) {
        try {
            pool.emplace_back([&, w] {
                while (run_one(w)) {
                }
                std::lock_guard lock(mutex);
                --running;
                finished.notify_all();
            });
        } catch (...) {  // fewer threads than asked: the others (and this one) do the work
            std::lock_guard lock(mutex);
            running -= threads - w;
            break;
        }
    }

    bool stopped_by_poll = false;
    auto keep_going = [&] {
        if (stop.load(std::memory_order_relaxed)) return false;
        if (!poll(done.load(std::memory_order_relaxed), total)) {
            stopped_by_poll = true;
            stop.store(true, std::memory_order_relaxed);
            return false;
        }
        return true;
    };
    while (keep_going() && run_one(0)) {
    }
    {
        std::unique_lock lock(mutex);
        while (running > 0) {
            if (finished.wait_for(lock, poll_interval, [&] { return running == 0; })) break;
            lock.unlock();
            keep_going();
            lock.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    if (stopped_by_poll) throw Stopped{};
}

// A poll that never stops the work (tests, and callers without an interpreter).
struct NeverStop {
    bool operator()(std::size_t, std::size_t) const noexcept { return true; }
};

}  // namespace sorvane::kernels
