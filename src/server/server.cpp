#include "server/server.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "lan/lan.hpp"
#include "platform/http/static_files.hpp"
#include "sysres/sysres.hpp"

namespace tarnvale::server {

std::unique_ptr<Server> Server::New(const cfg::Config& cfg) {
  return std::make_unique<Server>(cfg, std::make_unique<history::Store>(cfg.DataDir));
}

Server::Server(const cfg::Config& cfg, std::unique_ptr<history::Store> hist)
    : cfg_(cfg), hist_(std::move(hist)) {
  routes();
  handler_ = http::WithAccessLog(
      [this](http::ResponseWriter& w, http::Request& r) { mux_.Serve(w, r); }, stdout);
}

void Server::routes() {
  auto bind = [this](void (Server::*m)(http::ResponseWriter&, http::Request&)) {
    return [this, m](http::ResponseWriter& w, http::Request& r) { (this->*m)(w, r); };
  };
  mux_.Handle("/api/lan/ping", lan::Ping);
  mux_.Handle("/api/lan/download", lan::Download);
  mux_.Handle("/api/lan/upload", lan::Upload);
  mux_.Handle("/api/wan/test", bind(&Server::handleWanTest));
  mux_.Handle("/api/wan/nodes", bind(&Server::handleWanNodes));
  mux_.Handle("/api/interfaces", bind(&Server::handleInterfaces));
  mux_.Handle("/api/connection", bind(&Server::handleConnection));
  mux_.Handle("/api/status", bind(&Server::handleStatus));
  mux_.Handle("/api/system", sysres::Handler);
  mux_.Handle("/api/history", bind(&Server::handleHistory));
  mux_.HandleFallback(http::StaticHandler(web::Files()));
}

platform::Result<void> Server::ListenAndServe() {
  std::string addr = cfg_.Listen + ":" + cfg_.Port;
  // One write, before the socket opens, so the line appears even when listening fails.
  std::string line = "[tarnvale] listening on " + addr + "\n";
  std::fflush(stdout);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  http::Server srv(addr, handler_);
  return srv.ListenAndServe();
}

}  // namespace tarnvale::server
