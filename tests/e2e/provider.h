#pragma once
// The fake provider of the four apps (tests/e2e/provider/provider.py) for one
// test: real HTTPS on loopback, reached by the unmodified program through a
// host-resolver rule, its test CA trusted through the test home's own NSS
// database. Start it before the program:
//
//   Home home;
//   Provider provider(home);
//   ASSERT_TRUE(provider.start());
//   Program p(home);
//   provider.attach(p);          // host mapping arguments
//   ASSERT_TRUE(p.start());
//
// Vary what it serves with set_state({...}) (keys: see the script's STATE);
// see what it served with requests() / wait_for_request().

#include "harness.h"

#include <QProcess>
#include <QString>

#include <functional>

namespace e2e {

class Provider {
 public:
  explicit Provider(const Home& home);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Starts the server and, unless told not to, trusts its CA in the home's
  // NSS database.
  ::testing::AssertionResult start(bool trust_ca = true);
  // Gives the program the host mapping that sends the provider's hosts here.
  void attach(Program& program) const;
  // The engine argument alone ("--host-resolver-rules=...").
  QString host_rules() const;

  // "https://<app>.velkaro.com<path>"
  static std::string url(const std::string& app, const std::string& path);

  // Merges keys into the provider's state.
  ::testing::AssertionResult set_state(const nlohmann::json& values);
  // The provider's state now, with what it recorded (such as "logouts").
  nlohmann::json state();
  // Every request served so far: [{method, host, path, query, time}].
  nlohmann::json requests();
  // Waits for a served request that pred accepts.
  ::testing::AssertionResult wait_for_request(const std::function<bool(const nlohmann::json&)>& pred,
                                              int timeout_ms = 15000);

  quint16 port() const { return port_; }

 private:
  std::optional<QByteArray> control(const QByteArray& verb, const QString& path, const QByteArray& body);

  const Home& home_;
  QProcess process_;
  quint16 port_ = 0;
  quint16 control_port_ = 0;
};

}  // namespace e2e
