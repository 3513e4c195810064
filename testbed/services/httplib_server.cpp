#include "testbed/services/httplib_server.h"

#include <sys/socket.h>

#include <chrono>
#include <utility>

namespace tav::testbed::detail {

Result<std::unique_ptr<HttplibServer>> HttplibServer::Start(Config config) {
  std::unique_ptr<HttplibServer> s(new HttplibServer());
  s->cfg_ = std::move(config);
  const ServiceOptions& o = s->cfg_.options;
  if (o.tls) {
    s->tls_ = true;
    s->server_ = std::make_unique<httplib::SSLServer>(o.tls->cert.c_str(), o.tls->key.c_str());
  } else {
    s->server_ = std::make_unique<httplib::Server>();
  }
  if (!s->server_->is_valid()) return Errorf("%s: TLS setup failed (%s)", s->cfg_.service, o.tls->cert.string());
  HttplibServer* self = s.get();
  // SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would let a second
  // service bind the same port and silently share its connections.
  s->server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s->server_->set_keep_alive_timeout(2);
  s->server_->set_payload_max_length(1 << 20);
  // Returning Unhandled lets routing continue to Dispatch, which receives the same Request object
  // and removes its entry.
  s->server_->set_pre_routing_handler([self](const httplib::Request& req, httplib::Response&) {
    auto arrival = std::make_pair(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    std::lock_guard<std::mutex> g(self->mu_);
    self->arrivals_[&req] = arrival;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [self](const httplib::Request& req, httplib::Response& res) { self->Dispatch(req, res); };
  // The pattern ".*" sends every path of each listed method to Dispatch.
  const std::string any = ".*";
  s->server_->Get(any, dispatch);
  s->server_->Post(any, dispatch);
  s->server_->Put(any, dispatch);
  s->server_->Patch(any, dispatch);
  s->server_->Delete(any, dispatch);
  s->server_->Options(any, dispatch);

  int port = 0;
  // bind_to_any_port returns the port it chose; bind_to_port returns only success, so the
  // configured port is used, and any failure leaves port at 0.
  if (o.port == 0) {
    port = s->server_->bind_to_any_port("127.0.0.1");
  } else if (s->server_->bind_to_port("127.0.0.1", o.port)) {
    port = o.port;
  }
  if (port <= 0) return Errorf("%s: cannot listen on 127.0.0.1:%d", s->cfg_.service, o.port);
  s->port_ = static_cast<std::uint16_t>(port);
  s->thread_ = std::thread([self] {
    self->server_->listen_after_bind();
    // Lets Start tell a loop that ended at once from one that has not started yet.
    self->listen_returned_ = true;
  });
  // stop() does nothing before the listening loop runs; wait for it so the destructor can stop it.
  while (!s->server_->is_running() && !s->listen_returned_) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (s->listen_returned_) return Errorf("%s: the server stopped at once", s->cfg_.service);
  return s;
}

HttplibServer::~HttplibServer() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttplibServer::BaseUrl() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Returns false if the server begins stopping during the delay, leaving res untouched.
bool HttplibServer::Answer(const HttpFault& fault, httplib::Response& res) {
  if (!Wait(fault.delay)) return false;
  res.status = fault.status;
  for (const auto& [k, v] : fault.headers) res.set_header(k, v);
  if (fault.drop_connection) {
    // The head announces a body that never comes: the client sees the connection break.
    res.set_content_provider(
        fault.body.size() + 1, fault.content_type, [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
    return true;
  }
  res.set_content(fault.body, fault.content_type);
  return true;
}

// True after the full delay, false as soon as stopping_ is set; the predicate also covers a stop
// that came before the wait and any spurious wakeup.
bool HttplibServer::Wait(Duration d) {
  if (d <= Duration::zero()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, d, [&] { return stopping_; });
}

void HttplibServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest r;
  r.service = cfg_.service;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = arrivals_.find(&req);
    if (it != arrivals_.end()) {
      r.arrival = it->second.first;
      r.arrival_wall = it->second.second;
      arrivals_.erase(it);
    } else {
      r.arrival = std::chrono::steady_clock::now();
      r.arrival_wall = std::chrono::system_clock::now();
    }
  }
  r.method = req.method;
  r.path = req.path;
  size_t q = req.target.find('?');
  if (q != std::string::npos) r.query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.headers) {
    // httplib adds these itself; they were not sent by the client.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body;
  cfg_.log->Add(std::move(r), cfg_.options.observer);
  // The handler runs after the entry and its observer, outside the mutex.
  cfg_.handler(req, res, *this);
}

// Returns true once it has filled res with a refusal: 404 for any other path, checked first, then
// 405 for a method other than GET or HEAD. Returns false when the caller should answer.
bool HttplibServer::RefuseUnlessGet(const httplib::Request& req, httplib::Response& res, std::string_view path) {
  if (req.path != path) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return true;
  }
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET");
    res.set_content("method not allowed\n", "text/plain");
    return true;
  }
  return false;
}

}  // namespace tav::testbed::detail
