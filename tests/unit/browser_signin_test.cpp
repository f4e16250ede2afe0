// The browser sign-in's PKCE values, addresses and the loopback listener,
// driven by real TCP clients on 127.0.0.1 and a virtual clock.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "framework/clock.h"
#include "src/browser_signin.h"

namespace bs = qel::browser_signin;

namespace {

// A fixed 32-hex-digit state shared by the request checks and every listener. A body built with
// body_for passes the state check unless a case changes it.
const std::string kState = "0123456789abcdef0123456789abcdef";
// 41 bytes, two dots: the shortest code a provider may give.
const std::string kCode41 = "aaaaaaaaaaaaaa.bbbbbbbbbbbbbbb.cccccccccc";

// Puts code first and state second without escaping anything, so a case can pass raw or
// pre-escaped text.
std::string body_for(const std::string& code, const std::string& state) { return "code=" + code + "&state=" + state; }

// Wraps a body in a complete POST whose Content-Length is the body's byte count. Passing another
// request line lets a case change only the method, path or version.
std::string post(const std::string& body, const std::string& line = "POST /signin HTTP/1.1\r\n") {
  return line + "Host: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Polls pred while pumping the Qt event loop in 10 ms slices, and returns false once timeout_ms of
// real time passes. The 1 ms sleep stops the loop from spinning. A never-true predicate with a
// short timeout is used below just to let queued socket events run.
bool wait_until(const std::function<bool()>& pred, int timeout_ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Outside a running loop deleteLater() only happens when asked for.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(1);
  }
  return true;
}

TEST(SigninSecrets, PkceAndStateShapes) {
  // The worked example of the PKCE standard.
  EXPECT_EQ(bs::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The state must be 32 lower-case hex digits; the verifier and challenge must be 43 unpadded
  // base64url characters.
  QRegularExpression hex("^[0-9a-f]{32}$"), b64("^[A-Za-z0-9_-]{43}$");
  std::set<std::string> states;
  for (int i = 0; i < 20; ++i) {
    bs::SigninSecrets s = bs::new_signin_secrets();
    EXPECT_TRUE(hex.match(QString::fromStdString(s.state)).hasMatch()) << s.state;
    EXPECT_TRUE(b64.match(QString::fromStdString(s.verifier)).hasMatch()) << s.verifier;
    EXPECT_TRUE(b64.match(QString::fromStdString(s.challenge)).hasMatch());
    // The challenge must always be derived from this verifier, not generated separately.
    EXPECT_EQ(s.challenge, bs::pkce_challenge(s.verifier));
    states.insert(s.state);
  }
  // Twenty fresh secrets must give twenty distinct states, a coarse check against a repeated
  // state.
  EXPECT_EQ(states.size(), 20u);
}

TEST(SigninSecrets, SigninPageAndCompletionAddresses) {
  // The port and challenge are arbitrary. The expected address pins the order of the parameters,
  // the percent-encoded redirect_uri and the fixed via=google.
  QUrl url = bs::signin_page_url("https://alvik.velkaro.com", 41234, kState, "CHALLENGE-_x");
  EXPECT_EQ(url.toString(QUrl::FullyEncoded).toStdString(),
            "https://alvik.velkaro.com/desktop/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A41234%2Fsignin&state=" + kState +
                "&challenge=CHALLENGE-_x&via=google");
  // completion_url returns an optional. With a well-shaped code a value is expected, and code and
  // verifier travel in the fragment, not the query.
  auto done = bs::completion_url("https://alvik.velkaro.com", kCode41, "ver-_1");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->toString(QUrl::FullyEncoded).toStdString(),
            "https://alvik.velkaro.com/desktop/complete#code=" + kCode41 + "&verifier=ver-_1");
}

// The rows bracket code_shape_ok. It accepts 41 to 4095 bytes and needs exactly two dots. It
// refuses '+' and '/', while letters, digits, '-' and '_' pass.
TEST(SigninRequest, CodeShape) {
  struct Case {
    std::string code;
    bool ok;
  } cases[] = {
      {kCode41, true},
      {kCode41.substr(1), false},                                    // 40 bytes
      {std::string(4093, 'a') + "..", true},                         // 4095 bytes
      {std::string(4094, 'a') + "..", false},                        // 4096 bytes
      {std::string(41, 'a'), false},                                 // no dot
      {"a." + std::string(39, 'b'), false},                          // one dot
      {"a.b.c." + std::string(38, 'd'), false},                      // three dots
      {"a.b+" + std::string(38, 'c') + ".", false},                  // '+'
      {"a.b/" + std::string(38, 'c') + ".", false},                  // '/'
      {"A-z_0.9" + std::string(34, 'x') + ".", true},
  };
  // Only the size and the first 12 bytes are printed, since some codes run to thousands of bytes.
  for (const auto& c : cases) EXPECT_EQ(bs::code_shape_ok(c.code), c.ok) << c.code.size() << " " << c.code.substr(0, 12);
}

TEST(SigninRequest, CheckTable) {
  const std::string line = "POST /signin HTTP/1.1\r\n";
  // The rows show what check_request requires. The method must be exactly "POST", and the path
  // exactly "/signin" with no query; HTTP/1.0 is accepted. When a key repeats, its first value
  // decides. Values are percent-decoded before any check, so "%30" for the leading '0' still
  // matches the state. An escaped '+' decodes and then fails the code shape.
  struct Case {
    std::string what, line, body;
    bool ok;
  } cases[] = {
      {"valid", line, body_for(kCode41, kState), true},
      {"HTTP/1.0 passes", "POST /signin HTTP/1.0\r\n", body_for(kCode41, kState), true},
      {"extra pairs ignored", line, "x=1&" + body_for(kCode41, kState) + "&y", true},
      {"GET", "GET /signin HTTP/1.1\r\n", body_for(kCode41, kState), false},
      {"lower-case method", "post /signin HTTP/1.1\r\n", body_for(kCode41, kState), false},
      {"query after the path", "POST /signin?x=1 HTTP/1.1\r\n", body_for(kCode41, kState), false},
      {"wrong path", "POST /signin2 HTTP/1.1\r\n", body_for(kCode41, kState), false},
      {"too short", "POST /signin", body_for(kCode41, kState), false},
      {"no state", line, "code=" + kCode41, false},
      {"wrong state", line, body_for(kCode41, "1" + kState.substr(1)), false},
      {"state prefix", line, body_for(kCode41, kState.substr(0, 31)), false},
      {"no code", line, "state=" + kState, false},
      {"empty body", line, "", false},
      {"first code decides", line, "code=bad&code=" + kCode41 + "&state=" + kState, false},
      {"first state decides", line, "code=" + kCode41 + "&state=x&state=" + kState, false},
      {"escaped '+' in code", line, body_for("a.b%2B" + std::string(37, 'c') + ".", kState), false},
      {"percent-escaped state", line, "code=" + kCode41 + "&state=" + "%30" + kState.substr(1), true},
  };
  for (const auto& c : cases) {
    auto code = bs::check_request(c.line, c.body, kState);
    EXPECT_EQ(code.has_value(), c.ok) << c.what;
    // Only accepted rows compare the returned code. Every accepting row sends kCode41.
    if (c.ok && code) {
      EXPECT_EQ(*code, kCode41) << c.what;
    }
  }
}

TEST(SigninRequest, FormDecoding) {
  // Covers form_urldecode's edges. Empty pairs from "&&" are skipped and '+' becomes a space. A
  // key with no '=' gets an empty value, and an empty key is kept. A lone %FF becomes the
  // replacement bytes in want rather than a raw byte. Only the first '=' splits key from value.
  auto pairs = bs::form_urldecode("a=1&&b=x+y%21&c&=v&d=%FF&e=1=2");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y!"}, {"c", ""}, {"", "v"}, {"d", "\xEF\xBF\xBD"}, {"e", "1=2"}};
  EXPECT_EQ(pairs, want);
}

TEST(SigninRequest, Replies) {
  for (bool valid : {true, false}) {
    std::string r = bs::reply_bytes(valid).toStdString();
    auto split = r.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // head keeps the last header line's CRLF (split + 2) so it compares with header text ending in
    // "\r\n"; page starts after the blank line (split + 4).
    std::string head = r.substr(0, split + 2), page = r.substr(split + 4);
    // The exact page sizes pin the page text, so any change in wording shows up here and in
    // Content-Length.
    EXPECT_EQ(page.size(), valid ? 310u : 309u);
    EXPECT_EQ(head, std::string("HTTP/1.1 ") + (valid ? "200 OK" : "400 Bad Request") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
                        "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n");
    EXPECT_EQ(page.rfind("<!doctype html><meta charset=utf-8><title>QEL</title><body style=\"", 0), 0u);
    EXPECT_NE(page.find(valid ? "You're signed in to QEL." : "This sign-in link is not valid any more."), std::string::npos);
    EXPECT_TRUE(page.ends_with("<script>setTimeout(function(){window.close()},800)</script>"));
  }
}

// Each row feeds bytes to a RequestReader and gives the expected result and Content-Length. Header
// names match case-insensitively, with spaces allowed around the colon and value. A bare LF ends a
// line, and the last Content-Length wins. The length is capped at 16384 and may carry a leading
// '+'; a non-number or a value beyond 64 bits counts as 0. Over-long lines, 65 headers or
// non-UTF-8 bytes give Drop.
TEST(SigninRequest, ReaderHeaderRules) {
  using R = bs::RequestReader::Result;
  struct Case {
    std::string what;
    std::string input;
    bool eof;
    R result;
    std::size_t length;
  } cases[] = {
      {"odd case and spaces", "POST /signin HTTP/1.1\r\ncontent-LENGTH :  12 \r\n\r\n123456789012xyz", false, R::Complete, 12},
      {"bare line feeds", "POST /signin HTTP/1.1\nContent-Length: 3\n\nabc", false, R::Complete, 3},
      {"a later length wins", "POST /signin\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nab", false, R::Complete, 2},
      {"capped at 16384", "POST /signin\r\nContent-Length: 20000\r\n\r\n" + std::string(16384, 'x'), false, R::Complete, 16384},
      {"plus sign", "POST /signin\r\nContent-Length: +4\r\n\r\nabcd", false, R::Complete, 4},
      {"not a number", "POST /signin\r\nContent-Length: 4x\r\n\r\nabcd", false, R::Complete, 0},
      {"beyond 64 bits", "POST /signin\r\nContent-Length: 99999999999999999999\r\n\r\n", false, R::Complete, 0},
      {"no length", "POST /signin\r\nHost: x\r\n\r\n", false, R::Complete, 0},
      {"headers end with the stream", "POST /signin\r\nHost: x", true, R::Complete, 0},
      {"waiting for the body", "POST /signin\r\nContent-Length: 5\r\n\r\nab", false, R::NeedMore, 5},
      {"body cut short", "POST /signin\r\nContent-Length: 5\r\n\r\nab", true, R::Drop, 5},
      {"nothing sent", "", true, R::Drop, 0},
      {"request line not UTF-8", "POST /signin \xFF\r\n\r\n", false, R::Drop, 0},
      {"header not UTF-8", "POST /signin\r\nX: \xC3\r\n\r\n", false, R::Drop, 0},
      {"request line too long", "POST /signin " + std::string(9000, 'a'), false, R::Drop, 0},
      {"header line too long", "POST /signin\r\nX: " + std::string(9000, 'a'), false, R::Drop, 0},
      {"too many headers", "POST /signin\r\n" + [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "X-" + std::to_string(i) + ": 1\r\n";
         return s;
       }(), false, R::Drop, 0},
  };
  for (const auto& c : cases) {
    bs::RequestReader reader;
    // Byte by byte for the short ones: the result must not depend on how the bytes arrive.
    R r = R::NeedMore;
    if (c.input.size() < 200) {
      for (char ch : c.input) {
        r = reader.feed(QByteArray(1, ch));
        if (r != R::NeedMore) break;
      }
    } else {
      r = reader.feed(QByteArray::fromStdString(c.input));
    }
    // finish() stands for the peer closing its side. It is called only while the reader still
    // wants bytes. It turns a short body into Drop, but unterminated headers into Complete with no
    // body.
    if (r == R::NeedMore && c.eof) r = reader.finish();
    EXPECT_EQ(r, c.result) << c.what;
    // The NeedMore row also checks the length, showing the declared length is known before the
    // body arrives.
    if (r == R::Complete || c.result == R::NeedMore) {
      EXPECT_EQ(reader.content_length(), c.length) << c.what;
    }
  }
  // After 20000 body bytes are declared and sent, body() keeps only the first 16384; the other
  // 3616 are ignored.
  bs::RequestReader reader;
  ASSERT_EQ(reader.feed("POST /signin HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + QByteArray(20000, 'z')), R::Complete);
  EXPECT_EQ(reader.body(), std::string(16384, 'z'));
}

// A listener on a real loopback socket with a virtual clock.
class ListenerTest : public ::testing::Test {
 protected:
  // The virtual clock is installed before the listener is built, so its idle, lifetime and poll
  // timers run on it. Port 0 lets the system pick a free loopback port. The 1 passed in equals
  // generation_'s starting value; a test that changes generation_ makes the hook report another
  // value and stops the listener.
  void SetUp() override {
    fw::set_clock(&clock_);
    auto* server = new QTcpServer;
    ASSERT_TRUE(server->listen(QHostAddress::LocalHost, 0));
    port_ = server->serverPort();
    bs::ListenerHooks hooks;
    hooks.generation = [this] { return generation_; };
    hooks.on_success = [this](const std::string& code) { codes_.push_back(code); };
    hooks.on_closed = [this] { ++closed_; };
    // listener_ is a QPointer, so it turns null when the listener is deleted. The tests wait for
    // that to know it has ended.
    listener_ = new bs::Listener(server, kState, 1, std::move(hooks));
  }
  // Stops any listener still running: a new generation plus one poll interval ends it. Waiting
  // until listener_ is null makes sure it is gone before the system clock returns.
  void TearDown() override {
    generation_ = 99;
    clock_.advance(bs::Listener::kPollMs);
    wait_until([this] { return listener_.isNull(); });
    fw::set_clock(nullptr);
  }

  // Waits only for the client side to connect; the listener may not have accepted the connection
  // yet.
  std::unique_ptr<QTcpSocket> connect_client() {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, port_);
    EXPECT_TRUE(wait_until([&] { return s->state() == QAbstractSocket::ConnectedState; }));
    return s;
  }
  // Sends the bytes and returns what came back before the listener closed the connection.
  std::string exchange(const std::string& bytes, bool half_close = false) {
    auto s = connect_client();
    s->write(QByteArray::fromStdString(bytes));
    s->flush();
    // Shuts only the client's sending side, so the listener sees end of stream while the client
    // can still read a reply.
    if (half_close) ::shutdown(static_cast<int>(s->socketDescriptor()), SHUT_WR);
    QByteArray got;
    // Reading inside the predicate drains data as it arrives. The final readAll catches bytes left
    // over at the disconnect.
    EXPECT_TRUE(wait_until([&] {
      got += s->readAll();
      return s->state() == QAbstractSocket::UnconnectedState;
    }));
    return (got + s->readAll()).toStdString();
  }
  // Returns the status line of a reply, or an empty string when the listener closed without
  // answering.
  static std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

  fw::VirtualClock clock_;
  quint16 port_ = 0;
  // What the generation hook reports; changing it plays the part of a newer sign-in.
  std::uint64_t generation_ = 1;
  // Every code passed to on_success, in order.
  std::vector<std::string> codes_;
  // How many times on_closed ran.
  int closed_ = 0;
  QPointer<bs::Listener> listener_;
};

// Every row must get a 400, or a silent close for the rows RequestReader drops, and must not call
// either hook. The listener then stays up for the next row. With no Content-Length the body counts
// as empty, so no state is found and the request is refused.
TEST_F(ListenerTest, BadRequestsGetTheRefusalAndListeningGoesOn) {
  const std::string bad = "HTTP/1.1 400 Bad Request";
  struct Case {
    std::string what, bytes, status;
    bool half_close;
  } cases[] = {
      {"GET of the page", "GET /signin HTTP/1.1\r\nHost: x\r\n\r\n", bad, false},
      {"icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", bad, false},
      {"wrong path", post(body_for(kCode41, kState), "POST /other HTTP/1.1\r\n"), bad, false},
      {"query", post(body_for(kCode41, kState), "POST /signin?a=b HTTP/1.1\r\n"), bad, false},
      {"missing state", post("code=" + kCode41), bad, false},
      {"wrong state", post(body_for(kCode41, std::string(32, 'f'))), bad, false},
      {"code of the wrong shape", post(body_for(kCode41.substr(1), kState)), bad, false},
      {"no Content-Length", "POST /signin HTTP/1.1\r\n\r\n" + body_for(kCode41, kState), bad, false},
      {"line too long: closed", "POST /signin " + std::string(10000, 'a'), "", false},
      {"too many headers: closed", "POST /signin HTTP/1.1\r\n" + [] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "H" + std::to_string(i) + ": v\r\n";
         return s;
       }(), "", false},
      {"request line not UTF-8: closed", "POST /signin \xC0\xAF\r\n\r\n", "", false},
      {"body cut short: closed", "POST /signin HTTP/1.1\r\nContent-Length: 500\r\n\r\ncode=", "", true},
  };
  for (const auto& c : cases) {
    std::string reply = exchange(c.bytes, c.half_close);
    EXPECT_EQ(status_of(reply), c.status) << c.what;
    EXPECT_TRUE(codes_.empty()) << c.what;
    EXPECT_EQ(closed_, 0) << c.what;
  }
  // Still listening: an invalid code, then a valid one.
  EXPECT_EQ(status_of(exchange(post(body_for("x.y.z", kState)))), bad);
  // A valid code gets a 200 and the success page, and on_success receives the code exactly once.
  std::string ok = exchange(post(body_for(kCode41, kState)));
  EXPECT_EQ(status_of(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("You're signed in to QEL."), std::string::npos);
  ASSERT_EQ(codes_, std::vector<std::string>{kCode41});
  EXPECT_EQ(closed_, 0);  // success is not a close
  // After a success the listener removes itself, and its port then refuses new connections.
  EXPECT_TRUE(wait_until([this] { return listener_.isNull(); }));
  // Nobody listens on the port any more.
  QTcpSocket late;
  late.connectToHost(QHostAddress::LocalHost, port_);
  EXPECT_TRUE(wait_until([&] { return late.state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_EQ(late.error(), QAbstractSocket::ConnectionRefusedError);
}

TEST_F(ListenerTest, BodyReadOnlyUpToTheCap) {
  // The pairs come from the first 16384 bytes: a state beyond them is not seen.
  std::string body = body_for(kCode41, kState);
  // The padding fills the body to exactly the declared 20000 bytes. The only thing cutting it
  // short is the 16384 cap, not a short send.
  std::string tail = "&pad=" + std::string(20000 - body.size(), 'p');
  std::string head = "POST /signin HTTP/1.1\r\nContent-Length: 20000\r\n\r\n";
  EXPECT_EQ(status_of(exchange(head + body + tail)), "HTTP/1.1 200 OK");
  EXPECT_EQ(codes_.size(), 1u);
}

TEST_F(ListenerTest, SilentAndSlowSendersAreCutOff) {
  // A silent client: closed after 5 s without a byte, nothing answered.
  auto silent = connect_client();
  wait_until([] { return false; }, 50);  // let the listener take it
  // 4999 virtual ms must leave the connection open and one more must close it, which pins the idle
  // limit at 5000 ms.
  clock_.advance(4999);
  QCoreApplication::processEvents();
  EXPECT_EQ(silent->state(), QAbstractSocket::ConnectedState);
  clock_.advance(1);
  EXPECT_TRUE(wait_until([&] { return silent->state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(silent->readAll().isEmpty());

  // A slow sender that keeps sending a byte every 4 s still ends 10 s after it connected.
  auto slow = connect_client();
  wait_until([] { return false; }, 50);
  std::string req = post(body_for(kCode41, kState));
  // Sends a byte every 4000 ms, so the 5 s idle timer never runs out; at 8 s the connection must
  // still be open.
  for (int i = 0; i < 2; ++i) {
    slow->write(req.substr(i, 1).c_str(), 1);
    slow->flush();
    wait_until([] { return false; }, 50);
    clock_.advance(4000);
    QCoreApplication::processEvents();
    EXPECT_EQ(slow->state(), QAbstractSocket::ConnectedState) << i;
  }
  // A third byte at 8 s, then 2 s more, brings the connection to 10 s since it connected. It
  // closes with no reply even though bytes were still arriving.
  slow->write("S", 1);
  wait_until([] { return false; }, 50);
  clock_.advance(2000);
  EXPECT_TRUE(wait_until([&] { return slow->state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(slow->readAll().isEmpty());
  EXPECT_TRUE(codes_.empty());
  EXPECT_EQ(closed_, 0);
}

// 40 idle connections are opened before the good one. Each round advances one idle period and then
// waits briefly for the code. The test tolerates the good request waiting behind idle connections,
// but fails if it is not served within ten rounds.
TEST_F(ListenerTest, AFloodOfIdleConnectionsDelaysButNeverBlocksTheAnswer) {
  std::vector<std::unique_ptr<QTcpSocket>> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(std::make_unique<QTcpSocket>());
    flood.back()->connectToHost(QHostAddress::LocalHost, port_);
  }
  EXPECT_TRUE(wait_until([&] {
    for (auto& s : flood)
      if (s->state() != QAbstractSocket::ConnectedState) return false;
    return true;
  }));
  auto good = connect_client();
  good->write(QByteArray::fromStdString(post(body_for(kCode41, kState))));
  good->flush();
  // Each round of idle connections is cut after 5 s; the answer gets its turn.
  QByteArray got;
  for (int round = 0; round < 10 && codes_.empty(); ++round) {
    // The short real wait lets socket events reach the listener before virtual time moves.
    wait_until([] { return false; }, 50);
    clock_.advance(bs::Listener::kIdleMs);
    wait_until([&] { return !codes_.empty(); }, 300);
  }
  ASSERT_EQ(codes_.size(), 1u);
  EXPECT_TRUE(wait_until([&] {
    got += good->readAll();
    return good->state() == QAbstractSocket::UnconnectedState;
  }));
  EXPECT_EQ(status_of((got + good->readAll()).toStdString()), "HTTP/1.1 200 OK");
}

TEST_F(ListenerTest, EndsAfterItsLifetime) {
  // One poll interval short of the lifetime, nothing has closed yet.
  clock_.advance(bs::Listener::kLifetimeMs - bs::Listener::kPollMs);
  QCoreApplication::processEvents();
  EXPECT_EQ(closed_, 0);
  clock_.advance(bs::Listener::kPollMs);
  // No event processing happens between advance and this check. The lifetime poll therefore runs,
  // and calls on_closed once, inside advance itself.
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(wait_until([this] { return listener_.isNull(); }));
  EXPECT_TRUE(codes_.empty());
}

// Only a poll reads the generation, so closed_ stays 0 until the clock moves by kPollMs.
TEST_F(ListenerTest, ANewGenerationStopsItAtTheNextPoll) {
  generation_ = 2;
  EXPECT_EQ(closed_, 0);
  clock_.advance(bs::Listener::kPollMs);
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(wait_until([this] { return listener_.isNull(); }));
}

// Accepting fails for real when the process has no descriptor left for the
// connection: the listener ends then, as at the end of its lifetime.
TEST_F(ListenerTest, AnAcceptErrorEndsItAsATimeOutWould) {
  // The client socket is made before the limit is lowered, since it needs a descriptor of its own.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below the lowest free one is taken: with that as the
  // limit, the next accept has nowhere to go.
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = before;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  // With RLIMIT_NOFILE set to lowest_free, no new descriptor can be made. The kernel still
  // completes the TCP connect, but the listener's accept then fails.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The limit is put back before any ASSERT that could return early, so later tests run with the
  // normal limit.
  const bool ended = wait_until([this] { return closed_ > 0; }, 3000);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ::close(client);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(ended);
  EXPECT_EQ(closed_, 1);
  EXPECT_TRUE(wait_until([this] { return listener_.isNull(); }));
  EXPECT_TRUE(codes_.empty());
}

TEST_F(ListenerTest, AnAnswerForASupersededSigninNeverCompletes) {
  // The request arrives after a cancel but before the listener's next poll.
  generation_ = 2;
  // The request is valid apart from the generation. It is refused with 400 and never reaches
  // on_success, because generation_ has already changed when the request is handled, though no
  // poll has run yet.
  EXPECT_EQ(status_of(exchange(post(body_for(kCode41, kState)))), "HTTP/1.1 400 Bad Request");
  EXPECT_TRUE(codes_.empty());
}

}  // namespace
