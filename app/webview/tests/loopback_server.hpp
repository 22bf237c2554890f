#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the shell's tests: pages of "another origin" and files to download.
// Each connection on a thread of its own, one request per connection.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace vyr::webview::loopback {

struct Reply {
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Answered only once this many requests for the path are waiting, so that they are all under way together.
    std::size_t together = 1;
};

class LoopbackServer {
public:
    explicit LoopbackServer(std::map<std::string, Reply> routes)
        : routes_(std::move(routes)), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        // A blocking accept does not wake when the acceptor is closed from another thread: connect to it instead.
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            arrivals_.notify_all();
        }
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
        for (auto& connection : connections_) connection.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    void serve() {
        for (;;) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            connections_.emplace_back([this, socket = std::move(socket)]() mutable { answer(std::move(socket)); });
        }
    }

    void answer(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::system::error_code ec;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(socket, buffer, request, ec);
        if (ec) return;
        http::response<http::string_body> response;
        auto route = routes_.find(std::string(request.target()));
        if (route == routes_.end()) {
            response.result(http::status::not_found);
            response.body() = "not found";
        } else {
            {
                std::unique_lock lock(mutex_);
                ++arrived_[route->first];
                arrivals_.notify_all();
                arrivals_.wait(lock, [&] { return arrived_[route->first] >= route->second.together || stopping_; });
            }
            response.result(http::status::ok);
            response.set(http::field::content_type, route->second.content_type);
            for (const auto& [name, value] : route->second.headers) response.set(name, value);
            response.body() = route->second.body;
        }
        response.keep_alive(false);
        response.prepare_payload();
        http::write(socket, response, ec);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }

    std::map<std::string, Reply> routes_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable arrivals_;
    std::map<std::string, std::size_t> arrived_;  // requests so far, by path
    std::vector<std::thread> connections_;        // only the accepting thread adds to it
    std::thread thread_;
};

}  // namespace vyr::webview::loopback
