#pragma once
// One MQTT connection over libmosquitto, driven by the thread that owns it: Connect starts an
// attempt without waiting, Step runs the network (the handshake, keep-alive, what was
// published) for a short while and tells when the connection is gone. Nothing is queued here
// while it is down: Publish refuses then.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarnvale::platform::mqtt {

struct Options {
  std::string Host;
  int Port = 1883;
  // TLS with the broker's certificate checked against CAFile / CAPath when given, else the
  // system's store, and its name against Host.
  bool TLS = false;
  std::string CAFile;
  std::string CAPath;
  std::string User;      // empty: no login
  std::string Password;  // never part of an error text
  std::string ClientID;
  std::chrono::seconds KeepAlive{30};
  // Published by the broker, retained, when the connection ends without a goodbye.
  std::string WillTopic;
  std::string WillPayload;
};

struct Message {
  std::string Topic;
  std::string Payload;  // empty and retained: removes the retained message of the topic
  bool Retain = true;

  friend bool operator==(const Message&, const Message&) = default;
};

class Session {
 public:
  // Fails when the library refuses the options (no handle, a TLS store it cannot use).
  static Result<std::unique_ptr<Session>> New(const Options& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts an attempt (the first or a later one) without waiting for the broker's answer.
  // Fails when not even the socket could be opened (no such host, refused at once).
  Result<void> Connect();
  // Runs the connection for up to `wait`. Fails once it is gone or was refused (the reason in
  // the error); Connect then starts the next attempt.
  Result<void> Step(std::chrono::milliseconds wait);
  // The broker has accepted the connection.
  bool Connected() const;
  // Sends `m` at QoS 1; fails (sending nothing) while not connected.
  Result<void> Publish(const Message& m);
  // Says goodbye (no will), giving what is in flight up to `wait` to go out.
  void Disconnect(std::chrono::milliseconds wait);

  // The library's side, known only to the .cpp file.
  struct Handle;

 private:
  explicit Session(const Options& options);
  Options options_;
  std::unique_ptr<Handle> h_;
  bool started_ = false;
  std::chrono::steady_clock::time_point attempt_;  // when the current attempt began
};

}  // namespace tarnvale::platform::mqtt
