// Connections through a proxy played by a scripted loopback peer: the exact
// bytes sent to an HTTP proxy (absolute form, CONNECT, credentials), every
// way its answer can refuse or break the tunnel, SOCKS5 replies, and a
// proxy that never answers. The real proxies (and the refusals they give)
// are met in test_proxy.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/tq_conn.h"
#include "sdk/tq_http.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"
#include "support/ws_env_scope.h"

namespace {

std::string with_port(std::string s, int port) {
  for (size_t at; (at = s.find("{port}")) != std::string::npos;) {
    s.replace(at, 6, std::to_string(port));
  }
  return s;
}

class TqProxyConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = ws_test::open_fd_count();
    env_.unset({"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                "no_proxy", "NO_PROXY"});
  }
  void TearDown() override {
    EXPECT_EQ(ws_test::open_fd_count(), fds_before_) << "descriptor leak";
  }
  ws_test::EnvScope env_;
  int fds_before_ = 0;
};

TEST_F(TqProxyConnect, RequestsAndAnswersOfAnHttpProxy) {
  const std::string ok_page = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  struct Case {
    const char *name;
    const char *var;
    const char *proxy;  // {port}: the peer's
    const char *url;
    std::string answer;
    const char *want_error;  // "" when the request succeeds
    std::string want_request;
  } cases[] = {
      {"plain target: absolute form, credentials decoded", "http_proxy",
       "http://us%3Ar:p%40ss@127.0.0.1:{port}", "http://a.test:8080/x?y", ok_page, "",
       "GET http://a.test:8080/x?y HTTP/1.1\r\nHost: a.test:8080\r\n"
       "User-Agent: tq-connector-sdk/1.0\r\nAccept: */*\r\nConnection: close\r\n"
       "Proxy-Authorization: Basic dXM6cjpwQHNz\r\n\r\n"},
      {"plain target, default port, no credentials", "HTTP_PROXY", "127.0.0.1:{port}",
       "http://a.test/", ok_page, "",
       "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nUser-Agent: tq-connector-sdk/1.0\r\n"
       "Accept: */*\r\nConnection: close\r\n\r\n"},
      {"the proxy's 407 is no answer of the target", "http_proxy", "http://127.0.0.1:{port}",
       "http://a.test/", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
       "proxy authentication required", ""},
      {"tunnel refused for want of credentials", "https_proxy", "http://u:pw@127.0.0.1:{port}",
       "https://a.test/", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy authentication required",
       "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nProxy-Authorization: Basic dTpwdw==\r\n"
       "User-Agent: tq-connector-sdk/1.0\r\n\r\n"},
      {"tunnel refused", "all_proxy", "http://127.0.0.1:{port}", "https://a.test:8443/",
       "HTTP/1.0 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope",
       "proxy refused the tunnel: HTTP 403",
       "CONNECT a.test:8443 HTTP/1.1\r\nHost: a.test:8443\r\n"
       "User-Agent: tq-connector-sdk/1.0\r\n\r\n"},
      {"bytes after the tunnel's answer", "https_proxy", "http://127.0.0.1:{port}",
       "https://a.test/", "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03",
       "proxy 127.0.0.1:{port} sent data before the tunnel was used", ""},
      {"not an HTTP answer", "https_proxy", "http://127.0.0.1:{port}", "https://a.test/",
       "SSH-2.0-OpenSSH\r\n\r\n", "bad answer from proxy 127.0.0.1:{port}", ""},
      {"a head without end", "https_proxy", "http://127.0.0.1:{port}", "https://a.test/",
       "HTTP/1.1 200 OK\r\n" + std::string(9000, 'x'),
       "answer from proxy 127.0.0.1:{port} too large", ""},
      {"closed before the answer ended", "https_proxy", "http://127.0.0.1:{port}",
       "https://a.test/", "HTTP/1.1 200 OK\r\n",
       "proxy 127.0.0.1:{port} closed the connection during the handshake", ""},
      {"socks5: neither method offered is taken", "all_proxy", "socks5h://u:pw@127.0.0.1:{port}",
       "http://a.test/", "\x05\xff",
       "proxy 127.0.0.1:{port} accepts no authentication method this client offers", ""},
      {"socks5: a method not offered", "all_proxy", "socks5h://127.0.0.1:{port}", "http://a.test/",
       "\x05\x02", "bad answer from proxy 127.0.0.1:{port}", ""},
      {"socks5: an unknown address type", "all_proxy", "socks5h://127.0.0.1:{port}",
       "http://a.test/", std::string("\x05\x00\x05\x00\x00\x07", 6),
       "bad answer from proxy 127.0.0.1:{port}", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ws_test::loopback_script s;
    // An HTTP proxy's request is recorded; a SOCKS5 client gets its answers
    // as it reads them.
    if (std::string(c.proxy).rfind("socks", 0) != 0) s.read_request();
    s.send(c.answer).close();
    ws_test::loopback_server srv(s);
    ASSERT_TRUE(srv.ok());
    ws_test::EnvScope env;
    env.set(c.var, with_port(c.proxy, srv.port()));

    tq_url u;
    char err[512] = "";
    ASSERT_EQ(tq_url_parse(c.url, &u, err, sizeof err), 0);
    tq_conn conn;
    int rc = tq_conn_open(&conn, &u, 3000, err, sizeof err);
    if (rc == 0) {
      tq_conn_guard guard(&conn);
      rc = tq_http_request(&conn, "GET", u.path, nullptr, nullptr, nullptr, 0, 3000, err,
                           sizeof err);
      if (rc == 0) {
        char *body = nullptr;
        size_t len = 0;
        ASSERT_EQ(tq_read_all(&conn, &body, &len, 3000), 1);
        EXPECT_EQ(std::string(body, len), "ok");
        free(body);
      }
    }
    EXPECT_EQ(rc == 0 ? "" : std::string(err), with_port(c.want_error, srv.port()));
    srv.wait_finished(3000);
    if (!c.want_request.empty()) {
      ASSERT_EQ(srv.requests().size(), 1u);
      EXPECT_EQ(srv.requests()[0], c.want_request);
    }
  }
}

// The connect budget covers the proxy's handshake: a proxy that accepts and
// never answers ends the open at the budget, whatever the protocol.
TEST_F(TqProxyConnect, SilentProxyEndsAtTheConnectBudget) {
  for (const char *proxy : {"http://127.0.0.1:{port}", "socks5h://127.0.0.1:{port}"}) {
    SCOPED_TRACE(proxy);
    ws_test::loopback_script s;
    s.stall();
    ws_test::loopback_server srv(s);
    ASSERT_TRUE(srv.ok());
    ws_test::EnvScope env;
    env.set("https_proxy", with_port(proxy, srv.port()));
    tq_url u;
    char err[512] = "";
    ASSERT_EQ(tq_url_parse("https://a.test/", &u, err, sizeof err), 0);
    tq_conn conn;
    const int64_t t0 = tq_now_ms();
    EXPECT_EQ(tq_conn_open(&conn, &u, 1500, err, sizeof err), -1);
    const int64_t took = tq_now_ms() - t0;
    EXPECT_EQ(std::string(err),
              with_port("proxy 127.0.0.1:{port} did not answer in time", srv.port()));
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 10000);  // loose: the machine is shared
    srv.stop();
  }
}

}  // namespace
