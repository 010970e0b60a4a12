/*
 * Runs a libmosquitto client on its owner's thread and turns return codes and callback reports
 * into Results. Session::New sets up the client before any connection exists, Connect starts an
 * attempt, and repeated Step calls run the network, during which the callbacks note in the Handle
 * whether the broker accepted or refused. Connected therefore turns true only once the handshake
 * has been run. After a failed Step the owner calls Connect again on the same client.
 */
#include "platform/mqtt/mqtt.hpp"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tarnvale::platform::mqtt {

// The library's client and what its callbacks report, read on the owner's thread (the
// callbacks run inside Step, on that thread).
struct Session::Handle {
  mosquitto* M = nullptr;
  bool Connected = false;
  int Refused = 0;  // the broker's refusal code; 0: none
  // The client holds this Handle's address for its callbacks, so it is destroyed while the Handle
  // still exists. The pointer is null when the library made no client.
  ~Handle() {
    if (M) mosquitto_destroy(M);
  }
};

namespace {

// A broker that takes the TCP connection but never answers it.
constexpr std::chrono::seconds kConnectLimit{10};

// The library must be initialised before its other calls, and call_once keeps that to a single
// time even when sessions are made on several threads.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// With MOSQ_ERR_ERRNO the reason is in errno, so call this right after the failed call, before
// anything else can overwrite it.
Error libraryError(std::string_view what, int rc) {
  std::string text = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
  return Error{Errc::kNetwork, std::string(what) + ": " + text};
}

// A code of 0 means accepted. With 5, say, Refused becomes 5 and Connected stays false, which Step
// then reports.
void onConnect(mosquitto*, void* obj, int rc) {
  auto* h = static_cast<Session::Handle*>(obj);
  h->Refused = rc;
  h->Connected = rc == 0;
}

void onDisconnect(mosquitto*, void* obj, int) {
  static_cast<Session::Handle*>(obj)->Connected = false;
}

}  // namespace

Session::Session(const Options& options) : options_(options) {}

// Defined here because deleting the Handle needs its full type, which the header only declares.
Session::~Session() = default;

bool Session::Connected() const { return h_->Connected; }

Result<std::unique_ptr<Session>> Session::New(const Options& o) {
  initLibrary();
  std::unique_ptr<Session> s(new Session(o));
  s->h_ = std::make_unique<Handle>();
  mosquitto* m =
      mosquitto_new(o.ClientID.empty() ? nullptr : o.ClientID.c_str(), true, s->h_.get());
  if (!m) return Fail(Errc::kOther, "mqtt: the library made no client");
  // Stored before any option is set, so each early return below destroys the client along with the
  // session.
  s->h_->M = m;
  mosquitto_connect_callback_set(m, onConnect);
  mosquitto_disconnect_callback_set(m, onDisconnect);
  auto check = [](int rc, std::string_view what) -> Result<void> {
    if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(libraryError(what, rc));
    return {};
  };
  if (auto r = check(mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311),
                     "mqtt: protocol version");
      !r)
    return std::unexpected(r.error());
  if (!o.User.empty()) {
    if (auto r = check(mosquitto_username_pw_set(m, o.User.c_str(),
                                                 o.Password.empty() ? nullptr : o.Password.c_str()),
                       "mqtt: login");
        !r)
      return std::unexpected(r.error());
  }
  // The will travels in the connect packet, so it has to be set before Connect. It goes out at QoS
  // 1 and retained, so later subscribers see it too.
  if (!o.WillTopic.empty()) {
    if (auto r =
            check(mosquitto_will_set(m, o.WillTopic.c_str(), static_cast<int>(o.WillPayload.size()),
                                     o.WillPayload.data(), 1, true),
                  "mqtt: will");
        !r)
      return std::unexpected(r.error());
  }
  if (o.TLS) {
    if (!o.CAFile.empty() || !o.CAPath.empty()) {
      // Null stands for "not given" to the library. The last three mean no client certificate, no
      // key and no passphrase callback.
      if (auto r = check(mosquitto_tls_set(m, o.CAFile.empty() ? nullptr : o.CAFile.c_str(),
                                           o.CAPath.empty() ? nullptr : o.CAPath.c_str(), nullptr,
                                           nullptr, nullptr),
                         "mqtt: TLS trust store");
          !r)
        return std::unexpected(r.error());
    } else if (auto r = check(mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1),
                              "mqtt: TLS system store");
               !r) {
      return std::unexpected(r.error());
    }
    // The certificate is checked, and so is its name against the host.
    if (auto r = check(mosquitto_tls_opts_set(m, 1, nullptr, nullptr), "mqtt: TLS options"); !r)
      return std::unexpected(r.error());
    if (auto r = check(mosquitto_tls_insecure_set(m, false), "mqtt: TLS name check"); !r)
      return std::unexpected(r.error());
  }
  return s;
}

Result<void> Session::Connect() {
  // Clears what the last attempt left; an old refusal code would make the next Step fail at once.
  h_->Connected = false;
  h_->Refused = 0;
  attempt_ = std::chrono::steady_clock::now();
  const int rc = started_ ? mosquitto_reconnect_async(h_->M)
                          : mosquitto_connect_async(h_->M, options_.Host.c_str(), options_.Port,
                                                    static_cast<int>(options_.KeepAlive.count()));
  // The host and port are kept even by an attempt that failed: the next one is a reconnect.
  started_ = true;
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(libraryError("cannot connect", rc));
  return {};
}

Result<void> Session::Step(std::chrono::milliseconds wait) {
  const int rc = mosquitto_loop(h_->M, static_cast<int>(wait.count()), 1);
  // Looked at before rc, because the loop may also return an error after a refusal, and the
  // broker's reason says more than "connection lost".
  if (h_->Refused != 0) {
    return Fail(Errc::kNetwork,
                std::string("refused by the broker: ") + mosquitto_connack_string(h_->Refused));
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    h_->Connected = false;
    return std::unexpected(libraryError("connection lost", rc));
  }
  // Counts from the start of the attempt and only until the broker accepts, so a quiet but
  // established connection never runs into this limit.
  if (!h_->Connected && std::chrono::steady_clock::now() - attempt_ > kConnectLimit) {
    return Fail(Errc::kNetwork, "no answer from the broker within 10 s");
  }
  return {};
}

Result<void> Session::Publish(const Message& m) {
  if (!h_->Connected) return Fail(Errc::kNetwork, "not connected");
  // Success means that the library took the message; the broker's acknowledgement arrives during
  // later Step calls.
  const int rc =
      mosquitto_publish(h_->M, nullptr, m.Topic.c_str(), static_cast<int>(m.Payload.size()),
                        m.Payload.data(), 1, m.Retain);
  if (rc != MOSQ_ERR_SUCCESS) return std::unexpected(libraryError("publish", rc));
  return {};
}

// Does nothing when not connected. Blocks the caller for about `wait` at most.
void Session::Disconnect(std::chrono::milliseconds wait) {
  if (!h_->Connected) return;
  if (mosquitto_disconnect(h_->M) != MOSQ_ERR_SUCCESS) return;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    // Short turns of 50 ms keep the deadline in sight; the loop returns an error once the
    // connection is closed, which ends the wait early.
    if (mosquitto_loop(h_->M, 50, 1) != MOSQ_ERR_SUCCESS) break;
  }
  h_->Connected = false;
}

}  // namespace tarnvale::platform::mqtt
