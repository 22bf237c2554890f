#pragma once
// Async runtimes for tests, each with a way to run one coroutine to completion: an io_context run by several
// threads, and the program's own runtime of one-thread workers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>
#include <vector>

#include "vyr/runtime/pool.hpp"

namespace vyr::relay::testing {

// Runs `task` on `context` and waits for its result (which need not be default-constructible).
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> task) {
    std::promise<T> result;
    auto future = result.get_future();
    boost::asio::co_spawn(
        context,
        [](boost::asio::awaitable<T> t, std::promise<T>& out) -> boost::asio::awaitable<void> {
            out.set_value(co_await std::move(t));
        }(std::move(task), result),
        boost::asio::detached);
    return future.get();
}

// An io_context run by several threads.
class Runtime {
public:
    explicit Runtime(int threads = 4) : guard_(context_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        context_.stop();
        for (auto& t : threads_) t.join();
    }

    boost::asio::io_context& context() { return context_; }

    // Runs `task` on the runtime and waits for its result (which need not be default-constructible).
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_to_end(context_, std::move(task));
    }

private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// The program's runtime: each task runs on one worker thread of its own.
class WorkerRuntime {
public:
    explicit WorkerRuntime(unsigned threads = 4) : pool_(threads) {}

    template <class T>
    T run(boost::asio::awaitable<T> task) {
        return run_to_end(pool_.next(), std::move(task));
    }

private:
    runtime::Pool pool_;
};

}  // namespace vyr::relay::testing
