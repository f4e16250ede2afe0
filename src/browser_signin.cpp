#include "src/browser_signin.h"

#include <QCryptographicHash>
#include <QPointer>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <limits>
#include <mutex>

#include "framework/clock.h"
#include "framework/log.h"
#include "framework/opener.h"
#include "framework/webview.h"
#include "framework/window.h"
#include "src/registry.h"
#include "src/webviews.h"

namespace qel::browser_signin {

namespace {

constexpr char kTarget[] = "qel_desktop_lib::browser_signin";
// Starts closer together than this are taken as one.
constexpr int kDuplicateWindowMs = 5'000;
constexpr int kWatchdogMs = 20'000;
constexpr int kListenBacklog = 128;
// How long a reply socket may live after its reply before it is aborted.
constexpr int kReplyFlushMs = 5'000;

std::mutex g_status_mutex;
// Current status, read and written only under g_status_mutex.
std::string g_status = kIdle;

std::mutex g_last_start_mutex;
// Instant of the last accepted start, used for the duplicate window.
std::optional<qint64> g_last_start;  // monotonic ms

// Bumped by every start and every cancel; a listener whose number no longer matches ends at its
// next poll and completes nothing.
std::atomic<std::uint64_t> g_generation{0};

std::mutex g_signin_url_mutex;
// The page last opened in the browser, which signin_reopen opens again.
std::optional<QUrl> g_signin_url;

QByteArray random_bytes(int n) {
  // fillRange writes n / 4 whole 32-bit words, so n must be a multiple of four for every byte to
  // be filled; the callers pass 16 and 32.
  QByteArray out(n, Qt::Uninitialized);
  QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(out.data()), n / 4);
  return out;
}

bool valid_utf8(const std::string& text) {
  // A stateless decoder checks the text as one complete piece; any malformed sequence sets
  // hasError.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString ignored = decoder.decode(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  return !decoder.hasError();
}

std::string ascii_lower(std::string text) {
  // Only ASCII letters change; other bytes, including UTF-8 ones, are kept.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

const std::string& alvik_origin(fw::App& app) {
  return registry::identity_provider_app(webviews::shell_state(app).apps).origin;
}

std::string page(const char* message) {
  // The message is placed in the page as it is; the page tries to close its tab after 800 ms.
  return std::string("<!doctype html><meta charset=utf-8><title>QEL</title>") +
         "<body style=\"font:16px system-ui;margin:15vh auto;max-width:28rem;text-align:center\">" +
         "<h1 style=\"font-size:20px\">QEL</h1><p>" + message + "</p>" +
         "<script>setTimeout(function(){window.close()},800)</script>";
}

// A failed start must not leave the UI waiting on a listener that is gone.
void settle_failed_start(fw::App& app) {
  // Only waiting is reset, so a completing or idle status set by another start is left alone.
  if (signin_status() == kWaiting) set_signin_status(app, kIdle);
}

void finish_signin_in_alvik(fw::App& app, const std::string& code, const std::string& verifier) {
  // The main window is brought forward so the person sees the sign-in finish.
  if (fw::Window* main = app.get_window("main")) {
    main->show();
    main->unminimize();
    main->set_focus();
  }
  const auto& rows = webviews::shell_state(app).apps;
  const auto& alvik = registry::identity_provider_app(rows);
  std::optional<QUrl> url = completion_url(alvik.origin, code, verifier);
  // An origin that gives no valid address ends here silently; the watchdog set by on_success later
  // returns the status to idle.
  if (!url) return;
  fw::log_info(kTarget, "Browser sign-in: code received, finishing in Alvik");
  // Alvik's page finishes the sign-in: it trades the code and the verifier itself.
  (void)webviews::activate_app(app, alvik.key, *url);
}

}  // namespace

// ---- status ----

void set_signin_status(fw::App& app, const std::string& status) {
  {
    // The lock is released before logging and emitting, so the UI emit never runs under it.
    std::lock_guard lock(g_status_mutex);
    g_status = status;
  }
  fw::log_info(kTarget, "Browser sign-in: " + status);
  webviews::emit_to_shell_text(app, "qel://signin", status);
}

std::string signin_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

// Read live by the listener's hooks at each poll and at each completed request.
std::uint64_t current_generation() { return g_generation.load(); }

// ---- starting ----

void start_browser_signin(fw::App& app) {
  {
    std::lock_guard lock(g_last_start_mutex);
    const qint64 now = fw::clock().monotonic_ms();
    // A start within 5 s of the last one is ignored, as is one whose recorded instant lies ahead
    // of now: with the last start at 10,000 ms, a start at 13,000 ms is ignored and one at 15,000
    // ms is accepted.
    if (g_last_start && (*g_last_start > now || now - *g_last_start < kDuplicateWindowMs)) {
      fw::log_info(kTarget, "Browser sign-in: already starting, ignored a duplicate");
      return;
    }
    // Stored before anything can fail, so a failing start still holds others back.
    g_last_start = now;
  }
  // From here the earlier listener's generation no longer matches, so it ends at its next poll.
  const std::uint64_t generation = ++g_generation;

  auto server = std::make_unique<QTcpServer>();
  server->setListenBacklogSize(kListenBacklog);
  // Port 0 lets the system pick a free loopback port, which is read back just below.
  if (!server->listen(QHostAddress::LocalHost, 0)) {
    fw::log_warn(kTarget, "Browser sign-in: cannot listen on loopback: " + server->errorString().toStdString());
    settle_failed_start(app);
    return;
  }
  const quint16 port = server->serverPort();
  SigninSecrets secrets = new_signin_secrets();
  QUrl url = signin_page_url(alvik_origin(app), port, secrets.state, secrets.challenge);

  fw::log_info(kTarget, "Browser sign-in: waiting on 127.0.0.1:" + std::to_string(port));
  // The opener answers later (it may run for a while): the sign-in waits from
  // now on, and is taken back when the opener reports a failure.
  std::optional<QUrl> previous_url;
  {
    std::lock_guard lock(g_signin_url_mutex);
    // The earlier page is kept so that a failed open can put it back.
    previous_url = g_signin_url;
    g_signin_url = url;
  }
  set_signin_status(app, kWaiting);

  ListenerHooks hooks;
  // The hook reads the counter live, so the listener sees later starts and cancels.
  hooks.generation = current_generation;
  // Called by the listener when a valid code arrives; the code and verifier go to the main thread
  // to finish in Alvik's page.
  hooks.on_success = [&app, verifier = secrets.verifier](const std::string& code) {
    set_signin_status(app, kCompleting);
    // Whichever sign-in set "completing", it must not stay stuck there.
    fw::clock().single_shot(kWatchdogMs, nullptr, [&app] {
      if (signin_status() == kCompleting) set_signin_status(app, kIdle);
    });
    app.post_to_main_thread([&app, code, verifier] { finish_signin_in_alvik(app, code, verifier); });
  };
  // Resets to idle only if this start is still current and still waiting, so a closing old
  // listener never touches a newer sign-in.
  hooks.on_closed = [&app, generation] {
    if (current_generation() == generation && signin_status() == kWaiting) set_signin_status(app, kIdle);
  };
  // The listener deletes itself when it ends, and the QPointer turns null then, so the opener's
  // late answer cannot reach a deleted listener.
  QPointer<Listener> listener = new Listener(server.release(), std::move(secrets.state), generation, std::move(hooks));

  fw::open_url(url, [&app, listener, generation, url, previous_url](std::optional<std::string> error) {
    // Only a failure needs action; a successful open leaves the listener waiting.
    if (!error) return;
    fw::log_warn(kTarget, "Browser sign-in: cannot open the browser: " + *error);
    {
      // Only a page that reached the browser can be opened again.
      std::lock_guard lock(g_signin_url_mutex);
      // Put back only if no later start has replaced the address meanwhile.
      if (g_signin_url == url) g_signin_url = previous_url;
    }
    if (listener) listener->stop();
    // A newer start owns the status, so only the current one settles it.
    if (current_generation() == generation) settle_failed_start(app);
  });
}

void signin_cancel(fw::App& app) {
  // Bumping the generation makes the running listener end at its next poll and refuse any code
  // that arrives before then; its on_closed then sees the mismatch and leaves the status alone.
  ++g_generation;
  set_signin_status(app, kIdle);
}

void signin_reopen(fw::OpenDone done) {
  QUrl url;
  {
    std::lock_guard lock(g_signin_url_mutex);
    // Without a stored page, the callback gets an error at once.
    if (!g_signin_url) return done(std::string("no sign-in in progress"));
    url = *g_signin_url;
  }
  fw::open_url(url, std::move(done));
}

// ---- PKCE and addresses ----

std::string base64url_encode(const QByteArray& bytes) {
  // Base64url without padding: 32 bytes give 43 characters.
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

std::string pkce_challenge(std::string_view verifier) {
  // The challenge is the base64url SHA-256 of the verifier's bytes, the PKCE S256 form, so a
  // 43-character verifier gives a 43-character challenge.
  QByteArray digest = QCryptographicHash::hash(QByteArrayView(verifier.data(), static_cast<qsizetype>(verifier.size())),
                                               QCryptographicHash::Sha256);
  return base64url_encode(digest);
}

SigninSecrets new_signin_secrets() {
  SigninSecrets s;
  // 16 random bytes become 32 hex characters; the verifier comes from 32 random bytes.
  s.state = random_bytes(16).toHex().toStdString();
  s.verifier = base64url_encode(random_bytes(32));
  s.challenge = pkce_challenge(s.verifier);
  return s;
}

QUrl signin_page_url(const std::string& alvik_origin, quint16 port, const std::string& state, const std::string& challenge) {
  QUrl url(QString::fromStdString(alvik_origin + "/desktop/signin"), QUrl::StrictMode);
  // An origin that makes no valid address is a fault here, not a recoverable error.
  if (!url.isValid()) fw::fault("a valid sign-in page address");
  // The browser is told to post back to this port's /signin path, the one check_request accepts.
  const std::string query = registry::form_urlencode({
      {"redirect_uri", "http://127.0.0.1:" + std::to_string(port) + "/signin"},
      {"state", state},
      {"challenge", challenge},
      {"via", "google"},
  });
  url.setQuery(QString::fromLatin1(query.data(), static_cast<qsizetype>(query.size())), QUrl::StrictMode);
  return url;
}

std::optional<QUrl> completion_url(const std::string& alvik_origin, const std::string& code, const std::string& verifier) {
  QUrl url(QString::fromStdString(alvik_origin + "/desktop/complete"), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  // The code and verifier go in the fragment, which browsers keep out of the HTTP request, so only
  // Alvik's page reads them.
  url.setFragment(QString::fromStdString("code=" + code + "&verifier=" + verifier), QUrl::StrictMode);
  return url;
}

// ---- the request ----

bool code_shape_ok(std::string_view code) {
  // A code must be 41 to 4095 characters of letters, digits, '-', '_' and '.', with exactly two
  // dots, so it has three dot-separated parts.
  if (code.size() < 41 || code.size() > 4095) return false;
  int dots = 0;
  for (char c : code) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
    if (c == '.') ++dots;
  }
  return dots == 2;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length of a state is no secret; its bytes are.
  if (a.size() != b.size()) return false;
  // Differences are OR-ed across all bytes with no early exit, so the time taken does not depend
  // on where the first mismatch lies.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view piece) {
    QByteArray bytes(piece.data(), static_cast<qsizetype>(piece.size()));
    // '+' becomes a space before percent-decoding, so "%2B" still decodes to '+':
    // "code=a%2Bb&state=x+y" gives code "a+b" and state "x y".
    bytes.replace('+', ' ');
    // Invalid UTF-8 turns into U+FFFD.
    return QString::fromUtf8(QByteArray::fromPercentEncoding(bytes)).toStdString();
  };
  std::size_t pos = 0;
  // pos may reach size() so that a final piece is handled; empty pieces from "&&" or a trailing
  // '&' are skipped, and a piece without '=' gets an empty value.
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    std::string_view piece = body.substr(pos, amp - pos);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) pairs.emplace_back(decode(piece), "");
      else pairs.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
    }
    pos = amp + 1;
  }
  return pairs;
}

std::optional<std::string> check_request(std::string_view request_line, std::string_view body, std::string_view state) {
  constexpr std::string_view kStart = "POST /signin ";
  // The space after the path requires exactly /signin, so "/signin?x" and "/signinx" fail.
  if (request_line.substr(0, kStart.size()) != kStart) return std::nullopt;
  auto pairs = form_urldecode(body);
  const std::string* code = nullptr;
  const std::string* given_state = nullptr;
  for (const auto& [name, value] : pairs) {
    // The first of each decides; a later one never replaces it.
    if (name == "code" && !code) code = &value;
    if (name == "state" && !given_state) given_state = &value;
  }
  // Only the first code and the first state count; a missing or malformed code returns nullopt, as
  // does a state that differs from the listener's.
  if (!code || !code_shape_ok(*code)) return std::nullopt;
  if (!given_state || !constant_time_equal(*given_state, state)) return std::nullopt;
  return *code;
}

QByteArray reply_bytes(bool valid) {
  const std::string body =
      valid ? page("You're signed in to QEL. You can close this tab and go back to the app.")
            : page("This sign-in link is not valid any more. Start again from the QEL app.");
  // Content-Length counts the body's bytes; no-store and no-referrer keep the page out of caches
  // and referrers, and the connection closes after the reply.
  std::string head = std::string("HTTP/1.1 ") + (valid ? "200 OK" : "400 Bad Request") + "\r\n" +
                     "Content-Type: text/html; charset=utf-8\r\n" + "Content-Length: " + std::to_string(body.size()) +
                     "\r\n" + "Cache-Control: no-store\r\n" + "Referrer-Policy: no-referrer\r\n" +
                     "Connection: close\r\n" + "\r\n";
  return QByteArray::fromStdString(head + body);
}

std::size_t parse_content_length(std::string_view value) {
  // One leading '+' is allowed. An empty value, any other non-digit, or a value overflowing 64
  // bits gives 0, and large values are capped at kMaxBody: "+12" gives 12 and "12a" gives 0.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, RequestReader::kMaxBody));
}

RequestReader::Result RequestReader::feed(const QByteArray& bytes) {
  // Once the request is complete, further bytes are ignored.
  if (phase_ == Phase::Done) return Result::Complete;
  buffer_.append(bytes);
  return step(false);
}

RequestReader::Result RequestReader::finish() {
  if (phase_ == Phase::Done) return Result::Complete;
  // Called at the end of the stream, when no more bytes can come.
  return step(true);
}

bool RequestReader::take_line(bool eof, std::string& line, bool& ok) {
  // Returns true with one line including its '\n'. False with ok still true means wait for more;
  // false with ok false means drop.
  ok = true;
  qsizetype lf = buffer_.indexOf('\n');
  if (lf < 0) {
    // A partial line already longer than kMaxLine is refused even before its end arrives.
    if (buffer_.size() > kMaxLine) ok = false;
    if (!eof) return false;
    if (buffer_.isEmpty()) return false;
    lf = buffer_.size() - 1;  // the stream ended inside the last line
  }
  // A complete line longer than kMaxLine is refused too.
  if (lf + 1 > kMaxLine) {
    ok = false;
    return false;
  }
  line = buffer_.left(lf + 1).toStdString();
  buffer_.remove(0, lf + 1);
  // A line that is not valid UTF-8 is refused, although it has already been removed from the
  // buffer.
  if (!valid_utf8(line)) ok = false;
  return ok;
}

void RequestReader::header(const std::string& line) {
  const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  const qsizetype colon = text.indexOf(QLatin1Char(':'));
  // Lines without a colon are ignored. Only Content-Length is read, its name trimmed and compared
  // without case, and a later one replaces an earlier one.
  if (colon < 0) return;
  const std::string name = text.left(colon).trimmed().toStdString();
  if (ascii_lower(name) != "content-length") return;
  content_length_ = parse_content_length(text.mid(colon + 1).trimmed().toStdString());
}

RequestReader::Result RequestReader::step(bool eof) {
  for (;;) {
    switch (phase_) {
      case Phase::RequestLine: {
        std::string line;
        bool ok = true;
        // Each break moves on within the same call, so one chunk can carry the whole request.
        if (!take_line(eof, line, ok)) {
          if (!ok) return Result::Drop;
          // Nothing at all arrived before the end: there is nothing to answer.
          return eof ? Result::Drop : Result::NeedMore;
        }
        request_line_ = std::move(line);
        phase_ = Phase::Headers;
        break;
      }
      case Phase::Headers: {
        std::string line;
        bool ok = true;
        if (!take_line(eof, line, ok)) {
          if (!ok) return Result::Drop;
          if (!eof) return Result::NeedMore;
          phase_ = Phase::Body;  // the stream ended: no more headers
          break;
        }
        if (line == "\n" || line == "\r\n") {
          phase_ = Phase::Body;
          break;
        }
        // Header lines beyond kMaxHeaderLines drop the connection; the blank line ending the
        // headers is not counted.
        if (++header_lines_ > kMaxHeaderLines) return Result::Drop;
        header(line);
        break;
      }
      case Phase::Body: {
        // Exactly content_length_ bytes are kept as the body; anything after them is discarded.
        if (static_cast<std::size_t>(buffer_.size()) >= content_length_) {
          body_ = buffer_.left(static_cast<qsizetype>(content_length_)).toStdString();
          buffer_.clear();
          phase_ = Phase::Done;
          return Result::Complete;
        }
        if (eof) return Result::Drop;  // the body ended early
        return Result::NeedMore;
      }
      case Phase::Done:
        return Result::Complete;
    }
  }
}

// ---- the listener ----

struct Listener::Conn {
  // Set to nullptr once the socket is handed over to send its reply, so drop no longer aborts it.
  QTcpSocket* socket = nullptr;
  RequestReader reader;
  // Instants used by check_timers for the idle limit and the whole-connection limit.
  qint64 accepted_at = 0;
  qint64 last_receive = 0;
  // Timers of this connection die with it.
  std::unique_ptr<QObject> timers = std::make_unique<QObject>();
};

Listener::Listener(QTcpServer* server, std::string state, std::uint64_t generation, ListenerHooks hooks)
    : server_(server), state_(std::move(state)), generation_(generation), hooks_(std::move(hooks)) {
  // Parenting makes the server die with the listener.
  server_->setParent(this);
  server_->setMaxPendingConnections(kMaxConnections);
  // The listener ends at this deadline whatever happens.
  deadline_ = fw::clock().monotonic_ms() + kLifetimeMs;
  connect(server_, &QTcpServer::newConnection, this, &Listener::accept_pending);
  // The server stops accepting after such an error: nothing could reach us any more.
  connect(server_, &QTcpServer::acceptError, this, [this] { end(false); });
  fw::clock().single_shot(kPollMs, this, [this] { poll(); });
  // Connections already queued before the signal was connected are taken now.
  accept_pending();
}

Listener::~Listener() = default;

void Listener::poll() {
  if (ended_) return;
  // Every kPollMs the listener ends without success once its deadline passes or a newer start or
  // cancel has changed the generation.
  if (fw::clock().monotonic_ms() >= deadline_ || hooks_.generation() != generation_) {
    end(false);
    return;
  }
  fw::clock().single_shot(kPollMs, this, [this] { poll(); });
}

void Listener::accept_pending() {
  // At most kMaxConnections are served at once; the rest wait in the server until drop frees a
  // slot and calls back here.
  while (!ended_ && conns_.size() < static_cast<std::size_t>(kMaxConnections) && server_->hasPendingConnections()) {
    QTcpSocket* socket = server_->nextPendingConnection();
    if (!socket) break;
    auto conn = std::make_unique<Conn>();
    Conn* c = conn.get();
    c->socket = socket;
    c->accepted_at = c->last_receive = fw::clock().monotonic_ms();
    conns_.push_back(std::move(conn));
    // These connections use c->timers as their context, so Qt cuts them when the Conn is destroyed
    // and the raw c is not reached through them afterwards.
    connect(socket, &QTcpSocket::readyRead, c->timers.get(), [this, c] { on_ready(c); });
    connect(socket, &QTcpSocket::readChannelFinished, c->timers.get(), [this, c] { on_eof(c); });
    connect(socket, &QTcpSocket::errorOccurred, c->timers.get(), [this, c](QAbstractSocket::SocketError e) {
      // A peer closing after sending counts as end of stream, so its request is still parsed.
      if (e == QAbstractSocket::RemoteHostClosedError) on_eof(c);
      else drop(c);
    });
    fw::clock().single_shot(kIdleMs, c->timers.get(), [this, c] { check_timers(c); });
    // Bytes that arrived before the connections were made would raise no readyRead, so they are
    // read now.
    if (socket->bytesAvailable() > 0) on_ready(c);
  }
}

void Listener::on_ready(Conn* c) {
  if (ended_) return;
  QByteArray bytes = c->socket->readAll();
  if (bytes.isEmpty()) return;
  c->last_receive = fw::clock().monotonic_ms();
  conclude(c, c->reader.feed(bytes));
}

void Listener::on_eof(Conn* c) {
  if (ended_) return;
  QByteArray rest = c->socket->readAll();
  // Leftover bytes are fed first; only a reader that still needs more is told the stream has
  // ended.
  RequestReader::Result r = rest.isEmpty() ? RequestReader::Result::NeedMore : c->reader.feed(rest);
  if (r == RequestReader::Result::NeedMore) r = c->reader.finish();
  conclude(c, r);
}

void Listener::check_timers(Conn* c) {
  const qint64 now = fw::clock().monotonic_ms();
  // The next check is due at the earlier of kIdleMs after the last bytes and kConnectionMs after
  // acceptance; before then, it reschedules for the time left.
  const qint64 due = std::min(c->last_receive + kIdleMs, c->accepted_at + kConnectionMs);
  if (now >= due) {
    drop(c);
    return;
  }
  fw::clock().single_shot(static_cast<int>(due - now), c->timers.get(), [this, c] { check_timers(c); });
}

void Listener::conclude(Conn* c, RequestReader::Result r) {
  if (r == RequestReader::Result::NeedMore) return;
  if (r == RequestReader::Result::Drop) {
    drop(c);
    return;
  }
  // Only a complete request reaches this check; a cancelled or replaced sign-in loses its code
  // just below.
  std::optional<std::string> code = check_request(c->reader.request_line(), c->reader.body(), state_);
  // A sign-in cancelled or replaced meanwhile must never complete.
  if (code && hooks_.generation() != generation_) code.reset();

  // The reply gets its own short life, so it still reaches the browser after we end.
  QTcpSocket* socket = c->socket;
  // The socket is cut from the Conn's timers and taken out of it before drop, so drop frees the
  // Conn without aborting the socket.
  socket->disconnect(c->timers.get());
  c->socket = nullptr;
  drop(c);
  // Unparented so it outlives the listener and its server; it is deleted when the peer
  // disconnects, or aborted after kReplyFlushMs.
  socket->setParent(nullptr);
  connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  fw::clock().single_shot(kReplyFlushMs, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  // A valid code gets the 200 page; anything else gets the 400 page.
  socket->write(reply_bytes(code.has_value()));
  socket->disconnectFromHost();

  if (code) {
    // end only schedules deletion, so hooks_ is still alive for on_success; end(true) skips
    // on_closed.
    end(true);
    if (hooks_.on_success) hooks_.on_success(*code);
  } else {
    // A refused request leaves the listener waiting for another one.
    accept_pending();
  }
}

void Listener::drop(Conn* c) {
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->get() != c) continue;
    std::unique_ptr<Conn> conn = std::move(*it);
    conns_.erase(it);
    // A socket still owned by the Conn is cut from its timers, aborted, and deleted later.
    if (conn->socket) {
      conn->socket->disconnect(conn->timers.get());
      conn->socket->abort();
      conn->socket->deleteLater();
    }
    break;
  }
  // Freeing a slot admits the next pending connection unless the listener has ended.
  if (!ended_) accept_pending();
}

void Listener::end(bool success) {
  // Runs once; later calls return at once.
  if (ended_) return;
  ended_ = true;
  // The server is closed first, and each drop below then skips accept_pending because ended_ is
  // set.
  server_->close();
  while (!conns_.empty()) drop(conns_.front().get());
  if (!success) {
    fw::log_info(kTarget, "Browser sign-in: listener closed");
    // on_closed runs only on failure; a success reports through on_success instead.
    if (hooks_.on_closed) hooks_.on_closed();
  }
  // The listener deletes itself once control returns to the event loop.
  deleteLater();
}

}  // namespace qel::browser_signin
