#pragma once
// Running blocking work from a task without holding up the worker it runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "vyr/runtime/pool.hpp"

namespace vyr::runtime {

// Awaited from a task on `caller`, runs `work` on the blocking threads of the caller's Pool and gives its result
// (or throws what it threw) back on `caller`. On a context that is not a Pool's, `work` runs on `caller` itself.
// Not a coroutine: a lambda given to one as an argument is destroyed twice by GCC 12.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(const boost::asio::any_io_executor& caller, Work work) {
    using Result = std::invoke_result_t<Work&>;
    auto& context = boost::asio::query(caller, boost::asio::execution::context);
    Pool* const pool = Pool::of(context);
    const boost::asio::any_io_executor where = pool ? boost::asio::any_io_executor(pool->blocking().get_executor()) : caller;
    return boost::asio::co_spawn(
        where, [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
}

}  // namespace vyr::runtime
