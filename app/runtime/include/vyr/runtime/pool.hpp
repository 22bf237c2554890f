#pragma once
// The async runtime: a pool of worker threads, each running an io_context of its own. A task stays on the
// worker that runs it, so the steps of one connection never hop between threads and need no strand; new
// work is spread over the workers in turn. Beside them, a few threads for work that blocks (files flushed to
// disk), which must never hold up a worker and every connection on it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vyr::runtime {

class Pool {
public:
    // Threads for blocking work; enough for the few file operations the program makes at once.
    static constexpr std::size_t kBlockingThreads = 2;

    // `threads` of 0 means one per core.
    explicit Pool(unsigned threads = 0);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // The next worker's context, in turn; safe from any thread.
    boost::asio::io_context& next();
    std::size_t size() const { return workers_.size(); }
    // Where blocking work runs; safe from any thread.
    boost::asio::thread_pool& blocking() { return blocking_; }

    // The pool that runs `context`, or none for a context of another kind.
    static Pool* of(boost::asio::execution_context& context);
    // The pool whose worker runs `executor`, when it is a worker's own executor (not a strand over it, nor
    // another kind of executor); with the worker's context.
    static Pool* of(const boost::asio::any_io_executor& executor, boost::asio::io_context** worker = nullptr);

private:
    struct Worker {
        boost::asio::io_context context{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<std::size_t> turn_{0};
    boost::asio::thread_pool blocking_{kBlockingThreads};
};

}  // namespace vyr::runtime
