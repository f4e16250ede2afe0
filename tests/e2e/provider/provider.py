#!/usr/bin/env python3
"""Fake provider for the end-to-end tests: the four apps over real HTTPS on loopback.

How it is used
  The e2e harness (tests/e2e/provider.h) starts one per test:
      provider.py --dir DIR
  It makes a throwaway CA and a server certificate in DIR (private keys stay
  there, in the test's temporary folder), listens on 127.0.0.1 (an HTTPS port for
  the apps, a plain-HTTP control port for the test), and prints one JSON line
  {"port", "control_port", "ca"} when ready. The program reaches it unmodified
  through a host-resolver rule; the engine trusts the CA through the test
  home's own NSS database, so certificates are verified for real.

Hosts
  alvik|belvi|corra|dessa.velkaro.com   the apps (Alvik is also the identity provider)
  www.velkaro.com                       the maker's own site
  accounts.google.com                   a page that looks like Google's sign-in (/gsi/...)
  www.example.org                       an outside site
  api.velkaro.com                       the API: POST /auth/logout ends every session

Control port (plain HTTP, JSON)
  GET  /requests         every request served so far: [{method, host, path, query, time}]
  POST /state            merge a JSON object into the state (see STATE below)
  POST /reset            state back to the defaults, request log emptied

Extending it
  Add a route with the @route decorator: @route(HOSTS, "/path") for an exact
  path, or @route(HOSTS, "/prefix/", prefix=True). A handler gets the request
  (a Req) and returns a Resp (html(), json_resp(), redirect(), ...). Keep
  whatever a test must vary in STATE, so a test sets it over the control port.
"""

import argparse
import html as html_lib
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlencode, urlsplit

APPS = ("alvik", "belvi", "corra", "dessa")
APP_HOSTS = {f"{k}.velkaro.com": k for k in APPS}
OWN_HOST = "www.velkaro.com"
GOOGLE_HOST = "accounts.google.com"
API_HOST = "api.velkaro.com"
OUTSIDE_HOST = "www.example.org"
ALL_HOSTS = list(APP_HOSTS) + [OWN_HOST, GOOGLE_HOST, OUTSIDE_HOST, API_HOST]
# Where each app's start path leads a signed-in person: Corra's "/" is also its
# sign-in page, and sends a signed-in person on to the register.
HOME_PATHS = {"alvik": "/home", "belvi": "/dashboard", "corra": "/attendance", "dessa": "/app"}
LOGIN_PATHS = {"alvik": "/login", "belvi": "/login", "corra": "/", "dessa": "/"}
SSO_CLIENTS = {"belvi_app": "belvi", "discipline_attendance": "corra", "dessa": "dessa"}

DEFAULT_STATE = {
    # False: every visitor counts as signed in everywhere (no cookies needed).
    "require_login": False,
    # Feed bodies per app, served as the app's notification feed.
    "feeds": {"alvik": [], "belvi": {"reminders": []}, "corra": []},
    # How often the app pages poll their feed, in ms (0: not at all).
    "poll_ms": 0,
    # Extra delay in ms per exact path, before the answer starts.
    "delays": {},
    # Exact paths, or a host and path ("corra.velkaro.com/sso/callback"), whose answer waits until they are taken
    # out of this list (at most HOLD_LIMIT_S): a load under way for as long as the test needs it.
    "held_paths": [],
    # Exact paths whose connection is closed with no answer at all: the network failing.
    "drop": [],
    # True: the apps' pages wait unanswered until it is set back to false (at most HOLD_LIMIT_S), so a test
    # can listen before the app the program opens as it starts gets its page.
    "hold_apps": False,
    # Tags of /t/dl/named downloads (?hold=1) whose body stops after its first kilobyte until the tag is
    # taken out of this list (at most HOLD_LIMIT_S): the download is under way, its end up to the test.
    "held_downloads": [],
    # Titles of the start pages per app, when a test wants another one.
    "titles": {},
    # How long the single-sign-on callback page stays before it moves on.
    "callback_ms": 100,
    # Sessions older than this many seconds have expired (0: never).
    "session_ttl_s": 0,
    # What POST /auth/logout was sent: [{"authorization", "origin"}].
    "logouts": [],
    # Desktop sign-ins finished: [{"code", "verifier_ok"}].
    "desktop_signins": [],
    # True: /t/hold waits unanswered until it is set back to false (at most HOLD_LIMIT_S).
    "hold_pages": False,
}

STATE = {}
LOCK = threading.Lock()
# Told when the state changes, for the requests that wait for "hold_apps" to end.
CHANGED = threading.Condition(LOCK)
HOLD_LIMIT_S = 60
REQUESTS = []
CODES = {}  # one-time sign-in codes -> app key
DESKTOP_CODES = {}  # desktop sign-in codes -> PKCE challenge
SESSIONS = {"generation": 0}  # a logout ends every session issued before it


def reset_state():
    with LOCK:
        STATE.clear()
        STATE.update(json.loads(json.dumps(DEFAULT_STATE)))
        REQUESTS.clear()
        CODES.clear()
        DESKTOP_CODES.clear()
        SESSIONS["generation"] = 0


def state(name):
    with LOCK:
        return json.loads(json.dumps(STATE.get(name)))


# ---------------------------------------------------------------- certificates

def make_certificates(folder):
    """A CA and one server certificate for every host above (openssl CLI)."""
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, pem = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "30", "-subj", "/CN=QEL test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=velkaro.com")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=" + ",".join("DNS:" + h for h in ["velkaro.com", "*.velkaro.com", GOOGLE_HOST, OUTSIDE_HOST]) + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "30", "-extfile", ext)
    return ca_pem, pem, key


# ---------------------------------------------------------------- requests and answers

class Req:
    def __init__(self, handler, method, body):
        self.method = method
        self.host = (handler.headers.get("Host") or "").split(":")[0].lower()
        parts = urlsplit(handler.path)
        self.path = parts.path
        self.query_text = parts.query
        self.query = {k: v[0] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        self.headers = handler.headers
        self.body = body
        self.cookies = {}
        for c in (handler.headers.get("Cookie") or "").split(";"):
            if "=" in c:
                k, v = c.strip().split("=", 1)
                self.cookies[k] = v
        self.app = APP_HOSTS.get(self.host)

    def form(self):
        return {k: v[0] for k, v in parse_qs(self.body.decode("utf-8", "replace")).items()}

    def signed_in(self):
        if not state("require_login"):
            return True
        # "ok" (from before any logout) or "ok.<generation>.<issued at>"
        parts = self.cookies.get("session", "").split(".", 2)
        if parts[0] != "ok":
            return False
        generation, issued = (int(parts[1]), float(parts[2])) if len(parts) == 3 else (0, 0.0)
        with LOCK:
            current = SESSIONS["generation"]
        ttl = state("session_ttl_s") or 0
        return generation == current and (not ttl or time.time() - issued < ttl)


class Resp:
    def __init__(self, status=200, body=b"", ctype="text/html; charset=utf-8", headers=None):
        self.status, self.body, self.ctype = status, body if isinstance(body, bytes) else body.encode(), ctype
        self.headers = list(headers or [])
        self.broken = False  # announce the full body, send half, drop the connection
        self.trickle_ms = 0  # send all but the first kilobyte of the body slowly, over this long
        self.hold_tag = None  # send the first kilobyte, then the rest once this tag is not in "held_downloads"


def html(body, title="Page", head="", status=200, headers=None):
    text = ("<!doctype html><html><head><meta charset='utf-8'><title>" + html_lib.escape(title) + "</title>" +
            head + "</head><body>" + body + "</body></html>")
    return Resp(status, text, headers=headers)


def json_resp(value, status=200):
    return Resp(status, json.dumps(value), "application/json")


def redirect(location, headers=None):
    return Resp(302, b"", headers=[("Location", location)] + list(headers or []))


ROUTES = []  # (hosts, path, prefix, handler)


def route(hosts, path, prefix=False):
    hosts = [hosts] if isinstance(hosts, str) else list(hosts)

    def add(fn):
        ROUTES.append((hosts, path, prefix, fn))
        return fn
    return add


def find_route(req):
    for hosts, path, prefix, fn in ROUTES:
        if req.host in hosts and (req.path.startswith(path) if prefix else req.path == path):
            return fn
    return None


# ---------------------------------------------------------------- the apps' pages

# Theme storage and how each app shows it, as the real apps do.
THEME_SCRIPT = {
    "alvik": "var t=localStorage.getItem('theme')||'light';document.documentElement.classList.add(t);"
             "window.setPageTheme=function(t){var r=document.documentElement;r.classList.remove('light','dark');"
             "r.classList.add(t);localStorage.setItem('theme',t);};",
    "belvi": "var t=localStorage.getItem('theme')||'light';document.documentElement.classList.toggle('dark',t==='dark');"
             "window.setPageTheme=function(t){document.documentElement.classList.toggle('dark',t==='dark');"
             "localStorage.setItem('theme',t);};",
    "corra": "document.documentElement.setAttribute('data-theme',localStorage.getItem('theme')||'light');"
             "window.setPageTheme=function(t){document.documentElement.setAttribute('data-theme',t);"
             "localStorage.setItem('theme',t);};",
    "dessa": "document.documentElement.classList.toggle('dark',localStorage.getItem('dessa_theme')==='dark');"
             "window.setPageTheme=function(t){document.documentElement.classList.toggle('dark',t==='dark');"
             "localStorage.setItem('dessa_theme',t);};",
}

# Each app polls its own feed the way the real one does (Alvik with fetch,
# Corra with XMLHttpRequest, Belvi its dashboard only while visible).
FEED_POLL = {
    "alvik": "function poll(){fetch('/api/notifications?page=1',{credentials:'include'}).catch(function(){});}",
    "corra": "function poll(){var x=new XMLHttpRequest();x.open('GET','/api/notifications');x.responseType='json';x.send();}",
    "belvi": "function poll(){if(document.visibilityState==='visible')fetch('/api/dashboard/student/overview').catch(function(){});}",
    "dessa": "function poll(){}",
}


# Each app paints a colour of its own, so a test can tell from the screen's
# pixels which app's page is showing.
APP_COLOURS = {"alvik": "#d02020", "belvi": "#20b040", "corra": "#2040d0", "dessa": "#d0b020"}


def app_page(app, title, body, poll=True):
    ms = state("poll_ms") or 0
    script = THEME_SCRIPT[app] + FEED_POLL[app]
    if poll and ms:
        script += "poll();setInterval(poll,%d);" % ms
    head = "<style>html{background:%s}</style><script>%s</script>" % (APP_COLOURS[app], script)
    return html("<h1>" + html_lib.escape(title) + "</h1>" + body, title=title, head=head)


def start_page(app):
    title = (state("titles") or {}).get(app) or {"alvik": "Home", "belvi": "Dashboard", "corra": "Attendance",
                                                 "dessa": "Chat"}[app]
    # Alvik's page keeps its API token where the real one does.
    token = "<script>localStorage.getItem('token')||localStorage.setItem('token','alvik-token')</script>" \
        if app == "alvik" else ""
    return app_page(app, title, "<p id='home'>%s start page</p><a id='playground' href='/t/playground'>tests</a>%s"
                    % (app, token))


def login_form(app, query_text=""):
    action = LOGIN_PATHS[app] + ("?" + query_text if query_text else "")
    return app_page(app, "Sign in", "<form id='login' method='post' action='%s'>"
                    "<input name='user' value='teacher'><button id='submit'>Sign in</button></form>"
                    % html_lib.escape(action), poll=False)


def signed_in_cookie():
    with LOCK:
        generation = SESSIONS["generation"]
    return [("Set-Cookie", "session=ok.%d.%f; Path=/; Secure; HttpOnly; SameSite=Lax" % (generation, time.time()))]


def new_code(app):
    code = secrets.token_urlsafe(12)
    with LOCK:
        CODES[code] = app
    return code


def sso_return(req):
    """Alvik's /login with a client's redirect: back to it with a one-time code."""
    app = SSO_CLIENTS.get(req.query.get("client_id", ""))
    redirect_uri = req.query.get("redirect_uri", "")
    if not app or not redirect_uri.startswith("https://%s.velkaro.com/" % app):
        return html("<p id='error'>unknown client</p>", title="Error", status=400)
    return redirect(redirect_uri + "?" + urlencode({"code": new_code(app)}), headers=signed_in_cookie())


@route("alvik.velkaro.com", "/login")
def alvik_login(req):
    if req.method == "POST" or req.signed_in():
        if "client_id" in req.query:
            return sso_return(req)
        return redirect("/home", headers=signed_in_cookie())
    return login_form("alvik", req.query_text)


@route(list(APP_HOSTS), "/sso/callback")
def sso_callback(req):
    with LOCK:
        owner = CODES.pop(req.query.get("code", ""), None)
    if owner != req.app:
        return html("<p id='error'>bad code</p>", title="Sign-in failed", status=400)
    # Like the real apps: the callback page itself loads, then moves on.
    return html("<p id='callback'>signing in</p><script>addEventListener('load', function () {"
                " setTimeout(function () { location.replace(%s); }, %d); });</script>"
                % (json.dumps(HOME_PATHS[req.app]), state("callback_ms")),
                title="Signing in", headers=signed_in_cookie())


def app_home(req):
    if req.signed_in():
        return start_page(req.app)
    return redirect(LOGIN_PATHS[req.app])


for _app in APPS:
    route(_app + ".velkaro.com", HOME_PATHS[_app])(app_home)


@route("belvi.velkaro.com", "/login")
def belvi_login(req):
    if req.method == "POST":
        return redirect("/dashboard", headers=signed_in_cookie())
    return redirect("/dashboard") if req.signed_in() else login_form("belvi", req.query_text)


@route(["corra.velkaro.com", "dessa.velkaro.com"], "/")
def root_login(req):
    # Corra's home and sign-in share "/"; Dessa's sign-in is "/".
    if req.method == "POST":
        return redirect(HOME_PATHS[req.app], headers=signed_in_cookie())
    if req.signed_in():
        return redirect(HOME_PATHS[req.app])
    return login_form(req.app)


# Notification feeds, in each app's own shape.
@route("alvik.velkaro.com", "/api/notifications")
def alvik_feed(req):
    return json_resp({"data": [{"notification": n} for n in state("feeds").get("alvik", [])]})


@route("corra.velkaro.com", "/api/notifications")
def corra_feed(req):
    return json_resp({"data": state("feeds").get("corra", [])})


@route("belvi.velkaro.com", "/api/dashboard/", prefix=True)
def belvi_overview(req):
    return json_resp({"data": state("feeds").get("belvi", {})})


# ---------------------------------------------------------------- test pages, on every app

PLAYGROUND = """
<p id='ready'>playground</p>
<a id='same-app' href='/t/other'>same app</a>
<a id='other-app' href='https://{other}.velkaro.com/t/other'>other app</a>
<a id='outside' href='https://www.example.org/'>outside</a>
<a id='google' href='https://accounts.google.com/gsi/select?client_id=x'>google</a>
<a id='mailto' href='mailto:office@velkaro.com'>mail</a>
<a id='tel' href='tel:+4712345678'>call</a>
<a id='download-ok' href='/t/download/ok'>download</a>
<a id='download-fail' href='/t/download/fail'>broken download</a>
<a id='slow' href='/t/slow'>slow page</a>
<button id='fullscreen' onclick='document.documentElement.requestFullscreen()'>full screen</button>
<button id='exit-fullscreen' onclick='document.exitFullscreen()'>leave full screen</button>
<button id='print' onclick='window.print()'>print</button>
<button id='notify' onclick='window.lastNote=new Notification("Hello",{{body:"from {app}",tag:"t1"}})'>notify</button>
<button id='badge' onclick='navigator.setAppBadge(3)'>badge</button>
<button id='popup-same' onclick='window.popup=window.open("/t/popup","_blank")'>pop-up</button>
<button id='popup-other' onclick='window.open("https://{other}.velkaro.com/t/other","_blank")'>other app pop-up</button>
<button id='popup-outside' onclick='window.open("https://www.example.org/news","_blank")'>outside pop-up</button>
<button id='popup-blank' onclick='var w=window.open("about:blank","_blank");window.popup=w;w.location.href="/t/popup"'>blank pop-up</button>
"""


@route(list(APP_HOSTS), "/t/playground")
def playground(req):
    other = "belvi" if req.app == "alvik" else "alvik"
    return app_page(req.app, "Playground", PLAYGROUND.format(app=req.app, other=other), poll=False)


@route(list(APP_HOSTS), "/t/other")
def other_page(req):
    return app_page(req.app, "Other", "<p id='other'>another page of %s</p>" % req.app, poll=False)


@route(list(APP_HOSTS), "/t/popup")
def popup_page(req):
    return html("<p id='popup'>pop-up of %s</p><button id='close' onclick='window.close()'>close</button>"
                "<a id='leave' href='https://www.example.org/'>leave</a>" % req.app, title="Pop-up")


@route(list(APP_HOSTS), "/t/slow", prefix=True)
def slow_page(req):
    time.sleep(int(req.query.get("ms", "3000")) / 1000.0)
    return app_page(req.app, "Slow", "<p id='slow'>slow page</p>", poll=False)


@route(list(APP_HOSTS), "/t/download/ok")
def download_ok(req):
    return Resp(200, b"report line\n" * 100, "text/plain",
                [("Content-Disposition", "attachment; filename=\"report.txt\"")])


@route(list(APP_HOSTS), "/t/download/fail")
def download_fail(req):
    # The engine tries a dropped download again; the server then refuses, so
    # the download ends failed instead of waiting to be resumed.
    with LOCK:
        tries = STATE.setdefault("download_fail_tries", 0)
        STATE["download_fail_tries"] = tries + 1
    if tries:
        return html("<p>gone</p>", title="Forbidden", status=403)
    r = Resp(200, b"x" * 100000, "application/octet-stream",
             [("Content-Disposition", "attachment; filename=\"broken.bin\"")])
    r.broken = True
    return r


@route(list(APP_HOSTS), "/t/dl/named")
def download_named(req):
    # A download under whatever Content-Disposition the test asks for (none
    # when cd is absent); its body names the case, repeat times. With ms its
    # first kilobyte comes at once and the rest trickles in over that long; with
    # hold=1 the rest waits while the tag is in "held_downloads"; with late=1 the answer itself, headers
    # and all, waits so; with broken=1 the connection drops halfway through (with hold=1: once the rest
    # is let go), every time.
    if req.query.get("late"):
        tag = req.query.get("tag", "")
        with CHANGED:
            CHANGED.wait_for(lambda: tag not in (STATE.get("held_downloads") or []), timeout=HOLD_LIMIT_S)
    headers = [("Content-Disposition", req.query["cd"])] if "cd" in req.query else []
    body = ("file %s\n" % req.query.get("tag", "")).encode() * int(req.query.get("repeat", "1"))
    r = Resp(200, body, "application/octet-stream", headers)
    r.trickle_ms = int(req.query.get("ms", "0"))
    if req.query.get("hold"):
        r.hold_tag = req.query.get("tag", "")
    r.broken = bool(req.query.get("broken"))
    return r


@route(list(APP_HOSTS), "/t/hold")
def held(req):
    # Answered only once "hold_pages" is false: then a redirect (?to=), an empty answer of a status
    # (?status=), or a page.
    with CHANGED:
        CHANGED.wait_for(lambda: not STATE.get("hold_pages"), timeout=HOLD_LIMIT_S)
    if "to" in req.query:
        return redirect(req.query["to"])
    if "status" in req.query:
        return Resp(int(req.query["status"]), b"")
    return html("<p id='held'>held page</p>", title="Held")


@route(list(APP_HOSTS), "/t/empty")
def empty_answer(req):
    # An answer with no content of its own (204 by default).
    return Resp(int(req.query.get("status", "204")), b"")


@route(list(APP_HOSTS), "/t/popup-slow-image")
def popup_slow_image(req):
    # A pop-up page whose one image hangs for as long as "hold_pages" holds.
    return html("<p id='popup'>pop-up with an image of %s</p><img src='/t/hold?image=1'>" % req.app,
                title="Pop-up with an image")


# How /t/leave sends its view out, every second from its load on; {to} and {to2} are the addresses.
LEAVE_WAYS = {
    "meta": "",
    "timer": "setInterval(function(){location.href=TO;},1000);",
    "form": "setInterval(function(){document.getElementById('f').submit();},1000);",
    "click": "setInterval(function(){document.getElementById('go').click();},1000);",
    "two": "var n=0;setInterval(function(){location.href=(n++%2)?TO2:TO;},1000);",
    "vary": "var n=0;setInterval(function(){location.href=TO+'?n='+(n++);},1000);",
}


@route(list(APP_HOSTS), "/t/leave")
def leave(req):
    # A page that sends its view out with no one asking, in the way ?how= names, to ?to= (and ?to2=); it
    # counts its own quarter seconds in localStorage "leave-ticks", across reloads, so a test knows how long
    # it has been at it.
    how = req.query.get("how", "meta")
    to, to2 = req.query.get("to", "/"), req.query.get("to2", "/")
    head = "<meta http-equiv='refresh' content='1;url=%s'>" % html_lib.escape(to, quote=True) if how == "meta" else ""
    body = ("<p id='leave'>leaving</p><a id='go' href='%s'>go on</a>"
            "<form id='f' method='get' action='%s'></form>" % ((html_lib.escape(to, quote=True),) * 2))
    script = ("var TO=%s,TO2=%s;setInterval(function(){localStorage.setItem('leave-ticks',"
              "String(+(localStorage.getItem('leave-ticks')||0)+1));},250);" % (json.dumps(to), json.dumps(to2)))
    return html(body + "<script>" + script + LEAVE_WAYS[how] + "</script>", title="Leaving", head=head)


@route(list(APP_HOSTS), "/t/signin-form")
def signin_form(req):
    # A sign-in form whose POST answers 303 to an outside sign-in page (?to=).
    return html("<form method='post' action='/t/see-other?to=%s'><input name='user' value='x'>"
                "<button id='submit'>Sign in</button></form>" % quote(req.query.get("to", "/"), safe=""),
                title="Sign in elsewhere")


@route(list(APP_HOSTS), "/t/see-other")
def see_other(req):
    return Resp(303, b"", headers=[("Location", req.query.get("to", "/"))])


@route(list(APP_HOSTS), "/t/redirect")
def redirect_to(req):
    # A server redirect to wherever the test says (?to=).
    return redirect(req.query.get("to", "/"))


@route(list(APP_HOSTS), "/t/sw.js")
def service_worker(req):
    return Resp(200, "self.addEventListener('fetch', () => {});", "text/javascript")


@route(list(APP_HOSTS), "/t/echo")
def echo(req):
    # What the server saw, for tests of the path from the engine to here.
    return Resp(200, json.dumps({"host": req.headers.get("Host"), "app": req.app,
                                 "agent": req.headers.get("User-Agent")}), "application/json",
                [("Access-Control-Allow-Origin", "*")])


# ---------------------------------------------------------------- desktop sign-in, sign-out, focus pages

def pkce_s256(verifier):
    import base64
    import hashlib
    return base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()


@route("alvik.velkaro.com", "/desktop/signin")
def desktop_signin(req):
    """The page the program opens in the system browser: it posts a code back to the loopback address."""
    redirect_uri = req.query.get("redirect_uri", "")
    if not redirect_uri.startswith("http://127.0.0.1:") or "challenge" not in req.query:
        return html("<p id='error'>bad request</p>", title="Error", status=400)
    code = "eyJhbGciOiJIUzI1NiJ9." + secrets.token_urlsafe(24) + "." + secrets.token_urlsafe(16)
    with LOCK:
        DESKTOP_CODES[code] = req.query["challenge"]
    return html("<p id='signin'>Continue with Google</p>"
                "<form id='back' method='post' action='%s'><input type='hidden' name='code' value='%s'>"
                "<input type='hidden' name='state' value='%s'></form>"
                "<script>document.getElementById('back').submit()</script>"
                % (html_lib.escape(redirect_uri), code, html_lib.escape(req.query.get("state", ""))),
                title="Sign in to QEL")


@route("alvik.velkaro.com", "/desktop/token")
def desktop_token(req):
    """Alvik's completion page trades the code and the verifier for a session."""
    try:
        sent = json.loads(req.body or b"{}")
    except ValueError:
        sent = {}
    with LOCK:
        challenge = DESKTOP_CODES.pop(sent.get("code", ""), None)
    ok = challenge is not None and pkce_s256(sent.get("verifier", "")) == challenge
    with LOCK:
        STATE["desktop_signins"].append({"code": sent.get("code", ""), "verifier_ok": ok})
    if not ok:
        return json_resp({"ok": False}, 400)
    r = json_resp({"ok": True})
    r.headers += signed_in_cookie()
    return r


@route("alvik.velkaro.com", "/desktop/complete")
def desktop_complete(req):
    return html("<p id='complete'>finishing</p><script>"
                "var p=new URLSearchParams(location.hash.slice(1));"
                "fetch('/desktop/token',{method:'POST',body:JSON.stringify({code:p.get('code'),verifier:p.get('verifier')})})"
                ".then(function(r){if(r.ok){localStorage.setItem('token','desktop-token');location.replace('/home');}"
                "else document.getElementById('complete').textContent='failed';});</script>", title="Signing in")


@route(API_HOST, "/auth/logout")
def logout(req):
    with LOCK:
        STATE["logouts"].append({"authorization": req.headers.get("Authorization", ""),
                                 "origin": req.headers.get("Origin", "")})
        SESSIONS["generation"] += 1
    return Resp(204, b"", headers=api_cors(req))


def api_cors(req):
    origin = req.headers.get("Origin", "")
    if origin not in ["https://%s" % h for h in APP_HOSTS]:
        return []
    return [("Access-Control-Allow-Origin", origin), ("Access-Control-Allow-Credentials", "true"),
            ("Access-Control-Allow-Headers", "Authorization"), ("Access-Control-Allow-Methods", "POST")]


@route("belvi.velkaro.com", "/quizzes/", prefix=True)
def quiz(req):
    return app_page("belvi", "Quiz", "<p id='quiz'>a quiz</p><a id='leave' href='/dashboard'>done</a>", poll=False)


@route("dessa.velkaro.com", "/app/meet/", prefix=True)
def meeting(req):
    return app_page("dessa", "Meeting", "<p id='meeting'>a meeting</p><a id='leave' href='/app'>leave</a>", poll=False)


# ---------------------------------------------------------------- other sites

@route(OUTSIDE_HOST, "/frame-blob")
def frame_blob(req):
    # A foreign frame that, told so by its parent, makes a page of its own as a blob and opens it in a new
    # window; it tells its parent once that window is closed.
    return html("<p id='frame'>a foreign frame</p><script>"
                "window.addEventListener('message',function(e){if(e.data!=='open-blob')return;"
                "var u=URL.createObjectURL(new Blob(['<h1>foreign blob</h1>'],{type:'text/html'}));"
                "var w=window.open(u);parent.postMessage('blob-opened','*');"
                "var t=setInterval(function(){if(!w||w.closed){clearInterval(t);parent.postMessage('blob-closed','*');}},100);"
                "});parent.postMessage('frame-ready','*');</script>", title="Frame")


@route(OUTSIDE_HOST, "/widget")
def foreign_widget(req):
    # A third party's widget for framing: one link over all of it that leads the top page to ?to=.
    return html("<a id='top' target='_top' href='%s' style='position:fixed;inset:0;display:block;background:#8c8'>go</a>"
                % html_lib.escape(req.query.get("to", "/"), quote=True), title="Widget")


@route(OUTSIDE_HOST, "/", prefix=True)
def outside(req):
    return html("<p id='outside'>an outside site</p>", title="Outside")


@route(OWN_HOST, "/", prefix=True)
def own_site(req):
    return html("<p id='own'>the maker's site</p>", title="Velkaro")


@route(GOOGLE_HOST, "/", prefix=True)
def google(req):
    return html("<p>Sign in with Google</p><div id='gsi'>Choose an account</div>", title="Sign in - Google Accounts")


# ---------------------------------------------------------------- servers

class AppHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        req = Req(self, method, body)
        with LOCK:
            REQUESTS.append({"method": method, "host": req.host, "path": req.path, "query": req.query_text,
                             "time": time.time()})
        if req.app:
            with CHANGED:
                CHANGED.wait_for(lambda: not STATE.get("hold_apps"), timeout=HOLD_LIMIT_S)
        with CHANGED:
            CHANGED.wait_for(lambda: not {req.path, req.host + req.path} & set(STATE.get("held_paths") or []),
                             timeout=HOLD_LIMIT_S)
        delay = (state("delays") or {}).get(req.path)
        if delay:
            time.sleep(delay / 1000.0)
        if req.path in (state("drop") or []):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        fn = find_route(req)
        resp = fn(req) if fn else html("<p>not found</p>", title="Not found", status=404)
        self.send_response(resp.status)
        self.send_header("Content-Type", resp.ctype)
        self.send_header("Content-Length", str(len(resp.body)))
        self.send_header("Cache-Control", "no-store")
        for k, v in resp.headers:
            self.send_header(k, v)
        if resp.broken:
            self.send_header("Connection", "close")
        self.end_headers()
        if method == "HEAD":
            return
        if resp.broken and resp.hold_tag is None:
            self.wfile.write(resp.body[: len(resp.body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if resp.hold_tag is not None:
            self.wfile.write(resp.body[:1024])
            self.wfile.flush()
            with CHANGED:
                CHANGED.wait_for(lambda: resp.hold_tag not in (STATE.get("held_downloads") or []),
                                 timeout=HOLD_LIMIT_S)
            if resp.broken:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            self.wfile.write(resp.body[1024:])
            self.wfile.flush()
            return
        if resp.trickle_ms:
            self.wfile.write(resp.body[:1024])
            self.wfile.flush()
            rest = resp.body[1024:]
            for i in range(0, len(rest), 64):
                time.sleep(resp.trickle_ms / 1000.0 / max(1, len(rest) // 64))
                self.wfile.write(rest[i:i + 64])
                self.wfile.flush()
            return
        self.wfile.write(resp.body)

    def do_GET(self):
        self.answer("GET")

    def do_POST(self):
        self.answer("POST")

    def do_HEAD(self):
        self.answer("HEAD")

    def do_OPTIONS(self):
        # CORS preflight of the API.
        length = int(self.headers.get("Content-Length") or 0)
        req = Req(self, "OPTIONS", self.rfile.read(length) if length else b"")
        headers = api_cors(req) if req.host == API_HOST else []
        self.send_response(204 if headers else 403)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, value, status=200):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/requests":
            with LOCK:
                return self.reply(list(REQUESTS))
        if self.path == "/state":
            with LOCK:
                return self.reply(STATE)
        self.reply({"error": "unknown"}, 404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b"{}"
        if self.path == "/state":
            try:
                value = json.loads(body)
            except ValueError:
                return self.reply({"error": "bad json"}, 400)
            if not isinstance(value, dict):
                return self.reply({"error": "not an object"}, 400)
            with CHANGED:
                STATE.update(value)
                CHANGED.notify_all()
            return self.reply({"ok": True})
        if self.path == "/reset":
            reset_state()
            with CHANGED:
                CHANGED.notify_all()
            return self.reply({"ok": True})
        self.reply({"error": "unknown"}, 404)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Refused handshakes and dropped connections are part of the tests.
        if isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError, TimeoutError)):
            return
        super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    ca, cert, key = make_certificates(args.dir)
    reset_state()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    apps = Server(("127.0.0.1", 0), AppHandler)
    apps.socket = context.wrap_socket(apps.socket, server_side=True, do_handshake_on_connect=False)
    control = Server(("127.0.0.1", 0), ControlHandler)
    for s in (apps, control):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"port": apps.server_address[1], "control_port": control.server_address[1], "ca": ca}),
          flush=True)
    # Ends with its parent: stdin closes when the harness goes away.
    sys.stdin.read()


if __name__ == "__main__":
    main()
