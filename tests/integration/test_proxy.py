"""Searches from behind a proxy, end to end: the real binary in MCP and CGI
mode reaches the loopback mock of the services over http and https through
real proxies from Debian (tinyproxy for HTTP and CONNECT, microsocks for
SOCKS5), with and without credentials, and every way through a proxy can
fail ends with its own message. No output ever shows a proxy's password."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from mock_upstream import MockUpstream
from proxies import DeadPort, MicroSocks, TinyProxy

BINARY = os.environ.get("WS_BINARY", "")
WINDOWS = os.environ.get("WS_TARGET", "") == "windows"
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
RUN_TIMEOUT_S = 60
FIRST_URL = "https://example.com/searxng/one"

TP_USER, TP_PASSWORD = "tp-user.7", "tp-s3cret.9"  # tinyproxy takes [-a-z0-9._] only
MS_USER, MS_PASSWORD = "ms-user.7", "p@ss:w/rd"
MS_PASSWORD_IN_URL = "p%40ss%3Aw%2Frd"
# Neither the user names nor the passwords may show anywhere.
SECRETS = [TP_PASSWORD, MS_PASSWORD, MS_PASSWORD_IN_URL, "wrong-pw.1", TP_USER, MS_USER]


class ThroughProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BINARY:
            raise unittest.SkipTest("WS_BINARY is not set")
        cls.tmp = tempfile.mkdtemp(prefix="ws-proxy-")
        certs = os.path.join(cls.tmp, "certs")
        os.makedirs(certs)
        subprocess.run([sys.executable, os.path.join(SUPPORT, "tls_server.py"), "certs", certs],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        cls.ca = os.path.join(certs, "ca.pem")
        cls.plain = MockUpstream().start()
        cls.tls = MockUpstream(tls_cert=os.path.join(certs, "rsa.pem"),
                               tls_key=os.path.join(certs, "rsa.key")).start()
        cls.dead = DeadPort()
        cls.procs = []
        try:
            cls.tp = cls.started(TinyProxy(cls.tmp))
            cls.tp_auth = cls.started(TinyProxy(cls.tmp, "tinyproxy-auth", TP_USER, TP_PASSWORD))
            cls.ms = cls.started(MicroSocks(cls.tmp))
            cls.ms_auth = cls.started(MicroSocks(cls.tmp, "microsocks-auth", MS_USER, MS_PASSWORD))
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def started(cls, proxy):
        cls.procs.append(proxy)
        return proxy.start()

    @classmethod
    def tearDownClass(cls):
        for p in cls.procs:
            p.stop()
        cls.plain.stop()
        cls.tls.stop()
        cls.dead.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- running the binary ----------------------------------------------

    def env(self, base, extra):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp,
             "SWEBSEARCH_CONFIG_DIR": os.path.join(self.tmp, "config"),
             "WEBSEARCH_MOCK_BASE": base, "TQ_CA_BUNDLE": self.ca, "TQ_VERBOSE": "1"}
        e.update(extra)
        return e

    def run_mcp(self, base, extra):
        line = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                           "params": {"name": "web_search",
                                      "arguments": {"query": "proxy check",
                                                    "provider": "searxng"}}})
        p = subprocess.run([BINARY, "--mcp"], input=line.encode() + b"\n",
                           env=self.env(base, extra), capture_output=True, timeout=RUN_TIMEOUT_S)
        self.assertEqual(p.returncode, 0)
        self.assert_no_secret(p)
        result = json.loads(p.stdout.splitlines()[0])["result"]
        return result["structuredContent"], p.stderr.decode("utf-8", "replace")

    def run_cgi(self, base, extra):
        e = self.env(base, extra)
        e.update({"REQUEST_METHOD": "GET",
                  "QUERY_STRING": "action=search&q=proxy+check&provider=searxng"})
        p = subprocess.run([BINARY], input=b"", env=e, capture_output=True,
                           timeout=RUN_TIMEOUT_S)
        self.assertEqual(p.returncode, 0)
        self.assert_no_secret(p)
        body = p.stdout.split(b"\r\n\r\n", 1)[1]
        return json.loads(body), p.stderr.decode("utf-8", "replace")

    def assert_no_secret(self, p):
        for secret in SECRETS:
            self.assertNotIn(secret.encode(), p.stdout)
            self.assertNotIn(secret.encode(), p.stderr)

    def assert_found(self, doc):
        self.assertTrue(doc.get("ok"), doc)
        self.assertEqual(doc["results"][0]["url"], FIRST_URL)

    def http_base(self, port=None):
        return "http://127.0.0.1:%d" % (port or self.plain.port)

    def https_base(self, port=None, host="localhost"):
        return "https://%s:%d" % (host, port or self.tls.port)

    # --- the cases ---------------------------------------------------------

    def test_search_reaches_the_mock_through_every_proxy(self):
        tp, tpa, ms, msa = self.tp.port, self.tp_auth.port, self.ms.port, self.ms_auth.port
        routes = [
            ("tinyproxy", self.tp, "http://127.0.0.1:%d" % tp, "http"),
            ("tinyproxy with Basic authentication", self.tp_auth,
             "http://%s:%s@127.0.0.1:%d/" % (TP_USER, TP_PASSWORD, tpa), "http"),
            ("microsocks, name resolved here", self.ms, "socks5://127.0.0.1:%d" % ms, "socks5"),
            ("microsocks, name resolved by the proxy", self.ms, "socks5h://127.0.0.1:%d" % ms,
             "socks5h"),
            ("microsocks with user and password", self.ms_auth,
             "socks5://%s:%s@127.0.0.1:%d" % (MS_USER, MS_PASSWORD_IN_URL, msa), "socks5"),
        ]
        for label, proxy, proxy_url, kind in routes:
            for scheme in ("http", "https"):
                for mode, run in (("mcp", self.run_mcp), ("cgi", self.run_cgi)):
                    with self.subTest(proxy=label, target=scheme, mode=mode):
                        # A CGI program never reads HTTP_PROXY (a client's "Proxy:"
                        # header), and on Windows http_proxy is that same variable.
                        variable = scheme + "_proxy"
                        if WINDOWS and mode == "cgi" and scheme == "http":
                            variable = "all_proxy"
                        extra = {variable: proxy_url}
                        if scheme == "http":
                            base, target = self.http_base(), "127.0.0.1:%d" % self.plain.port
                            way = "forwards to" if kind == "http" else "tunnels to"
                        elif kind == "socks5h":
                            # microsocks connects to the first address of a name only,
                            # so the proxy is given the address; the name check of TLS
                            # through a tunnel is shown by the other routes.
                            base = self.https_base(host="127.0.0.1")
                            target, way = "127.0.0.1:%d" % self.tls.port, "tunnels to"
                            extra["TQ_TLS_INSECURE"] = "1"
                        else:
                            base, target = self.https_base(), "localhost:%d" % self.tls.port
                            way = "tunnels to"
                        seen = len(proxy.log())
                        doc, stderr = run(base, extra)
                        self.assert_found(doc)
                        self.assertIn("tq_http_tls: proxy 127.0.0.1:%d (%s, from %s) %s %s\n"
                                      % (proxy.port, kind, variable, way, target), stderr)
                        # The proxy itself saw the connection to the mock.
                        self.assertIn(target.split(":")[1], proxy.log()[seen:])

    def test_the_variables_reach_the_binary(self):
        # The order of the variables and the no_proxy rules are told in the
        # unit table; here only that the binary reads them as it should.
        good = "http://127.0.0.1:%d" % self.tp.port
        dead = "http://127.0.0.1:%d" % self.dead.port
        unreachable = ("cannot reach proxy 127.0.0.1:%d (connect to 127.0.0.1:%d failed)"
                       % (self.dead.port, self.dead.port))
        cases = [
            ("lower case wins", {"http_proxy": good, "HTTP_PROXY": dead}, "proxy"),
            ("loopback is not exempt by itself", {"ALL_PROXY": dead}, unreachable),
            ("NO_PROXY names the host", {"http_proxy": dead, "NO_PROXY": "x.test, 127.0.0.1"},
             "direct"),
            ("a malformed proxy holding a password",
             {"http_proxy": "http://u:%s@127.0.0.1:99999" % SECRETS[3]},
             "bad proxy address in http_proxy: bad port"),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                doc, stderr = self.run_mcp(self.http_base(), extra)
                if want in ("proxy", "direct"):
                    self.assert_found(doc)
                    self.assertEqual(want == "proxy", "tq_http_tls: proxy " in stderr, stderr)
                else:
                    self.assertEqual(doc, {"ok": False, "error": want})

    def test_a_pinned_server_is_reached_again_through_the_tunnel(self):
        # Untrusted without the private CA; the pin lets it through on a
        # second connection, which must take the proxy as the first did.
        with open(os.path.join(self.tmp, "certs", "rsa.pin")) as f:
            pin = f.read().strip()
        seen = len(self.tp.log())
        doc, _ = self.run_mcp(self.https_base(), {
            "https_proxy": "http://127.0.0.1:%d" % self.tp.port, "TQ_TLS_PIN": pin,
            "TQ_CA_BUNDLE": os.path.join(self.tmp, "none.pem")})
        self.assert_found(doc)
        self.assertEqual(self.tp.log()[seen:].count("CONNECT localhost:%d" % self.tls.port), 2)

    def test_cgi_never_reads_HTTP_PROXY(self):
        # A client's "Proxy:" header arrives as HTTP_PROXY.
        dead = "http://127.0.0.1:%d" % self.dead.port
        doc, stderr = self.run_cgi(self.http_base(), {"HTTP_PROXY": dead})
        self.assert_found(doc)
        self.assertNotIn("tq_http_tls: proxy ", stderr)
        doc, _ = self.run_cgi(self.http_base(), {"HTTP_PROXY": dead, "all_proxy": dead})
        self.assertEqual(doc["error"], "cannot reach proxy 127.0.0.1:%d (connect to 127.0.0.1:%d "
                         "failed)" % (self.dead.port, self.dead.port))

    def test_refusals_end_with_their_message(self):
        tpa, msa, dead = self.tp_auth.port, self.ms_auth.port, self.dead.port
        auth = "proxy authentication required"
        cases = [
            ("tinyproxy wants credentials, http", "http", "http://127.0.0.1:%d" % tpa, None, auth),
            ("tinyproxy wants credentials, https", "https", "http://127.0.0.1:%d" % tpa, None,
             auth),
            # tinyproxy answers a wrong password with 401 rather than 407.
            ("tinyproxy, wrong password", "https",
             "http://%s:wrong-pw.1@127.0.0.1:%d" % (TP_USER, tpa), None,
             "proxy refused the tunnel: HTTP 401"),
            ("CONNECT to a closed port", "https", "http://127.0.0.1:%d" % self.tp.port,
             self.https_base(dead), "proxy refused the tunnel: HTTP 500"),
            ("microsocks wants credentials", "http", "socks5h://127.0.0.1:%d" % msa, None, auth),
            ("microsocks, wrong password", "http",
             "socks5h://%s:wrong-pw.1@127.0.0.1:%d" % (MS_USER, msa), None,
             "proxy authentication failed"),
            ("socks5h to a closed port", "http", "socks5h://127.0.0.1:%d" % self.ms.port,
             self.http_base(dead), "socks5 proxy 127.0.0.1:%d could not connect: connection "
             "refused (reply 5)" % self.ms.port),
            ("a dead proxy", "https", "socks5://127.0.0.1:%d" % dead, None,
             "cannot reach proxy 127.0.0.1:%d (connect to 127.0.0.1:%d failed)" % (dead, dead)),
        ]
        for name, scheme, proxy_url, base, want in cases:
            with self.subTest(name):
                base = base or (self.http_base() if scheme == "http" else self.https_base())
                doc, _ = self.run_mcp(base, {scheme + "_proxy": proxy_url})
                self.assertEqual(doc, {"ok": False, "error": want})
