// A loopback HTTP proxy for one kubectl run that lets kubectl reach its own
// cluster and nothing else. kubectl follows any redirect the API server (or
// an aggregated API, or a service proxy path) answers and sends the user's
// bearer token and client certificate along wherever it leads; with every
// cluster of its kubeconfig naming this proxy as its proxy-url, each
// connection kubectl opens goes through here, and only a tunnel to the
// cluster's own host and port (or, for a plain-http cluster, a request to
// it) is made. Anything else is answered 403 without a connection, so no
// credential reaches it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace morvane::command {

//! "scheme://host:port" of a server address; host lower-cased, the port
//! always written (443 for https, 80 for http).
struct ServerOrigin {
  std::string scheme;
  std::string host;  // without brackets for IPv6
  int port = 0;

  //! The origin of an absolute http(s) address; none for anything else.
  static std::optional<ServerOrigin> of(std::string_view address);
  //! "host:port", IPv6 hosts in brackets.
  std::string authority() const;
  std::string text() const { return scheme + "://" + authority(); }
  bool operator==(const ServerOrigin&) const = default;
};

//! A proxy the worker itself must go through to reach the cluster (the
//! kubeconfig's own proxy-url, or the environment's): plain HTTP only.
struct UpstreamProxy {
  std::string host;
  int port = 0;
  //! "Basic ..." for a proxy address with a user and password, else empty.
  std::string authorization;
};

class ClusterProxy {
 public:
  //! Listens on 127.0.0.1 on a port the system picks. `allowed`: the
  //! cluster's server; none lets nothing through.
  static Result<std::unique_ptr<ClusterProxy>> start(std::optional<ServerOrigin> allowed,
                                                     std::optional<UpstreamProxy> upstream);
  ~ClusterProxy();
  ClusterProxy(const ClusterProxy&) = delete;
  ClusterProxy& operator=(const ClusterProxy&) = delete;

  //! "http://127.0.0.1:PORT".
  std::string url() const;
  //! The origins kubectl asked for and was refused, in order, once each.
  std::vector<std::string> refused() const;

 private:
  ClusterProxy(std::optional<ServerOrigin> allowed, std::optional<UpstreamProxy> upstream);
  void accept_loop();
  void serve(UniqueFd client);
  void refuse(int client, const std::string& origin);

  std::optional<ServerOrigin> allowed_;
  std::optional<UpstreamProxy> upstream_;
  UniqueFd listener_;
  int port_ = 0;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> refused_;
};

//! The proxy the environment names for `origin` as kubectl would have used
//! it (HTTPS_PROXY or HTTP_PROXY, upper case first; none for a loopback host
//! or one NO_PROXY names). A proxy address the worker cannot go through
//! (socks5, https) is a failure naming it.
Result<std::optional<UpstreamProxy>> environment_proxy(const ServerOrigin& origin);

//! The upstream of a proxy address ("http://[user:password@]host[:port]",
//! no scheme read as http); a failure for another scheme.
Result<UpstreamProxy> upstream_of(std::string_view address);

}  // namespace morvane::command
