#pragma once
// Sign-in in the person's own browser: Alvik's desktop sign-in page opens in
// the system browser with a PKCE challenge, and the browser posts the code
// back to a listener on 127.0.0.1, which hands it to Alvik's own page.

#include <QByteArray>
#include <QObject>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/opener.h"

class QTcpServer;
class QTcpSocket;

namespace qel::browser_signin {

// The sign-in status the UI shows.
inline constexpr char kIdle[] = "idle";
inline constexpr char kWaiting[] = "waiting";
inline constexpr char kCompleting[] = "completing";

// The only writer of the status: stores it, logs it and sends `qel://signin`,
// also when it did not change.
void set_signin_status(fw::App& app, const std::string& status);
std::string signin_status();

// Starts a sign-in in the system browser (main thread). Failures are only logged.
void start_browser_signin(fw::App& app);

// Command bodies.
void signin_cancel(fw::App& app);
// Opens the last sign-in page again (main thread); `done` gets an error text when
// there is none or the opener fails.
void signin_reopen(fw::OpenDone done);

// The current sign-in generation: every start and cancel takes a new one.
std::uint64_t current_generation();

// ---- PKCE and addresses ----

// Base64 with the URL-safe alphabet and no padding.
std::string base64url_encode(const QByteArray& bytes);
// The S256 challenge of a verifier: base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

struct SigninSecrets {
  std::string state;     // 32 lower-case hex digits
  std::string verifier;  // 43 base64url characters
  std::string challenge;
};
// Fresh secrets from the system's secure random generator.
SigninSecrets new_signin_secrets();

// Alvik's desktop sign-in page with the loopback redirect, state and challenge.
QUrl signin_page_url(const std::string& alvik_origin, quint16 port, const std::string& state, const std::string& challenge);
// Alvik's completion page carrying the code and the verifier in its fragment.
std::optional<QUrl> completion_url(const std::string& alvik_origin, const std::string& code, const std::string& verifier);

// ---- The loopback request ----

// The code a provider gives: 41 to 4095 bytes of [A-Za-z0-9._-] with exactly two '.'.
bool code_shape_ok(std::string_view code);
// Byte comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);
// application/x-www-form-urlencoded pairs, in order; invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view body);
// The accepted code when the request is a valid answer for `state`.
std::optional<std::string> check_request(std::string_view request_line, std::string_view body, std::string_view state);
// The whole HTTP reply: the thank-you page or the "not valid any more" page.
QByteArray reply_bytes(bool valid);

// Reads one request as it arrives. Lines and the header block are bounded so
// a local process cannot grow our memory.
class RequestReader {
 public:
  static constexpr int kMaxLine = 8 * 1024;
  static constexpr int kMaxHeaderLines = 64;
  static constexpr int kMaxBody = 16 * 1024;

  enum class Result { NeedMore, Complete, Drop };

  // Adds received bytes. Drop: close without a reply.
  Result feed(const QByteArray& bytes);
  // The stream ended: what is there is all there will be.
  Result finish();

  const std::string& request_line() const { return request_line_; }
  const std::string& body() const { return body_; }
  std::size_t content_length() const { return content_length_; }

 private:
  enum class Phase { RequestLine, Headers, Body, Done };
  Result step(bool eof);
  bool take_line(bool eof, std::string& line, bool& ok);
  void header(const std::string& line);

  Phase phase_ = Phase::RequestLine;
  QByteArray buffer_;
  std::string request_line_;
  int header_lines_ = 0;
  std::size_t content_length_ = 0;
  std::string body_;
};

// Content-Length as the listener reads it: optional '+', decimal; anything
// else (or beyond 64 bits) is 0; capped at 16384.
std::size_t parse_content_length(std::string_view value);

// ---- The listener ----

struct ListenerHooks {
  // The generation now; the listener stops when it differs from its own.
  std::function<std::uint64_t()> generation;
  // A valid answer was accepted (after the reply was written).
  std::function<void(const std::string& code)> on_success;
  // The listener ended without success.
  std::function<void()> on_closed;
};

// Waits on an already listening server for the browser's answer. Lives on
// the main thread's event loop; deletes itself when it ends.
class Listener : public QObject {
  Q_OBJECT
 public:
  static constexpr int kLifetimeMs = 300'000;
  static constexpr int kPollMs = 150;
  static constexpr int kIdleMs = 5'000;  // without any byte received
  static constexpr int kConnectionMs = 10'000;  // a whole connection, however slow
  static constexpr int kMaxConnections = 8;

  Listener(QTcpServer* server, std::string state, std::uint64_t generation, ListenerHooks hooks);
  ~Listener() override;

  // Ends it now, as a time-out would.
  void stop() { end(false); }

 private:
  struct Conn;
  void poll();
  void accept_pending();
  void on_ready(Conn* c);
  void on_eof(Conn* c);
  void check_timers(Conn* c);
  void conclude(Conn* c, RequestReader::Result r);
  void drop(Conn* c);
  void end(bool success);

  QTcpServer* server_;
  std::string state_;
  std::uint64_t generation_;
  ListenerHooks hooks_;
  qint64 deadline_;
  bool ended_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
};

}  // namespace qel::browser_signin
