#pragma once
// The benchmark's reverse-proxy peer (nginx, in a process tree of its own with its own configuration) and the
// bulk transfers that curl makes through each side.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vyr::bench {

// How nginx speaks to the bastion. By default with nginx's own TLS versions (up to TLS 1.2 in Debian 12's
// nginx 1.22, a cheaper handshake than the TLS 1.3 that the relay offers first). `tls13_only` forces TLS 1.3
// (proxy_ssl_protocols TLSv1.3), like for like with the relay. `preload` names a library that nginx loads
// first (LD_PRELOAD), or none when empty: over TLS 1.3 this nginx sends its request behind its handshake's
// last message without TCP_NODELAY and waits some 40 ms on Nagle's algorithm for every request, unless a
// preloaded library sets TCP_NODELAY on its connections (bench/nodelay.cpp).
struct NginxUpstream {
    bool tls13_only = false;
    std::string preload;
};

// nginx in front of the bastion at 127.0.0.1:`bastion_port`, as a plain reverse proxy: a new TLS connection
// to the bastion for every request (no upstream keep-alive), no TLS session reuse, bodies streamed both ways
// (answers through nginx's memory buffers, never a temporary file), upgrades passed on. Listens on a
// loopback port the system had free; stops when destroyed.
class NginxProxy {
public:
    NginxProxy(const std::string& nginx, std::uint16_t bastion_port, int workers,
               const NginxUpstream& upstream = {});
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The master and its workers.
    std::vector<pid_t> pids() const;
    // Processor time of the master and its workers so far.
    double cpu_seconds() const;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

struct Transfer {
    std::uint64_t bytes = 0;
    double seconds = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(bytes) / seconds : 0; }
};

// curl downloads `url` to nowhere, or uploads `size` bytes to it (PUT with a Content-Length, no 100-continue
// wait); certificates are not checked. Throws when curl fails or moves another number of bytes.
Transfer curl_download(const std::string& curl, const std::string& url, std::uint64_t size);
Transfer curl_upload(const std::string& curl, const std::string& url, std::uint64_t size);

}  // namespace vyr::bench
