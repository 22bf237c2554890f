#include "vyr/runtime/pool.hpp"

namespace vyr::runtime {
namespace {

// Marks each worker's context with the pool it belongs to.
class Membership : public boost::asio::execution_context::service {
public:
    using key_type = Membership;
    static inline boost::asio::execution_context::id id;

    explicit Membership(boost::asio::execution_context& context, Pool* pool = nullptr) : service(context), pool(pool) {}
    void shutdown() override {}

    Pool* pool;
};

}  // namespace

Pool::Pool(unsigned threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        boost::asio::make_service<Membership>(worker->context, this);
        worker->thread = std::thread([context = &worker->context] { context->run(); });
        workers_.push_back(std::move(worker));
    }
}

Pool::~Pool() {
    for (auto& worker : workers_) {
        worker->work.reset();
        worker->context.stop();
    }
    for (auto& worker : workers_) worker->thread.join();
    // Blocking work still under way ends first: what it hands back goes to the workers' contexts, which are
    // destroyed after this.
    blocking_.join();
}

boost::asio::io_context& Pool::next() {
    return workers_[turn_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]->context;
}

Pool* Pool::of(boost::asio::execution_context& context) {
    if (!boost::asio::has_service<Membership>(context)) return nullptr;
    return boost::asio::use_service<Membership>(context).pool;
}

Pool* Pool::of(const boost::asio::any_io_executor& executor, boost::asio::io_context** worker) {
    const auto* own = executor.target<boost::asio::io_context::executor_type>();
    if (!own) return nullptr;
    if (worker) *worker = &own->context();
    return of(own->context());
}

}  // namespace vyr::runtime
