// The upstream adapter against real loopback servers: what goes on the
// wire, what comes back in the response record, every failure text, and no
// connection left open on any path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "search/ws_http.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"

namespace {

using ws_test::loopback_script;
using ws_test::loopback_server;

std::string ok_response(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class HttpDoLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_before_ = ws_test::open_fd_count();
    memset(&resp_, 0, sizeof resp_);
  }
  void TearDown() override {
    ws_resp_free(&resp_);
    EXPECT_EQ(ws_test::open_fd_count(), fds_before_) << "a descriptor was left open";
  }
  int run(loopback_server &srv, const char *method, const char *path, const char *headers,
          const void *body, size_t body_len, int timeout_ms = 5000) {
    EXPECT_TRUE(srv.ok());
    ws_resp_free(&resp_);
    memset(&resp_, 0x5A, sizeof resp_);  // the adapter must clear every field
    int rc = ws_http_do(method, srv.url(path).c_str(), headers, body, body_len, timeout_ms, &resp_);
    EXPECT_TRUE(srv.wait_finished(5000));
    return rc;
  }
  std::string body() const {
    return resp_.body ? std::string(resp_.body, resp_.body_len) : "(null)";
  }

  int fds_before_ = 0;
  ws_resp resp_;
};

TEST_F(HttpDoLoopback, GetWith200DeliversStatusAndBody) {
  loopback_script s;
  s.read_request().send(ok_response("{\"results\":[]}"));
  loopback_server srv(s);
  ASSERT_EQ(run(srv, nullptr, "/search?q=a%20b", "X-Api-Key: k\r\n", nullptr, 0), 0);
  EXPECT_EQ(resp_.ok, 1);
  EXPECT_EQ(resp_.status, 200);
  EXPECT_STREQ(resp_.error, "");
  EXPECT_EQ(body(), "{\"results\":[]}");
  EXPECT_EQ(resp_.body[resp_.body_len], '\0');
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0],
            "GET /search?q=a%20b HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                "\r\nUser-Agent: tq-connector-sdk/1.0\r\nAccept: */*\r\nConnection: close\r\n"
                "X-Api-Key: k\r\n\r\n");
}

TEST_F(HttpDoLoopback, PostSendsTheBodyOnlyWhenItHasBytes) {
  const char json[] = "{\"query\":\"x\"}";
  {
    loopback_script s;
    s.read_request().send(ok_response("{}"));
    loopback_server srv(s);
    ASSERT_EQ(run(srv, "POST", "/p", "Content-Type: application/json\r\n", json, strlen(json)), 0);
    std::string req = srv.requests().at(0);
    EXPECT_EQ(req.rfind("POST /p HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(
        req.find("Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"query\":\"x\"}"),
        std::string::npos);
    EXPECT_EQ(req.find("Authorization"), std::string::npos);  // keys travel in the caller's headers
  }
  for (size_t len : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(len);
    loopback_script s;
    s.read_request().send(ok_response("{}"));
    loopback_server srv(s);
    ASSERT_EQ(run(srv, "POST", "/p", nullptr, len ? nullptr : json, len), 0);
    EXPECT_EQ(srv.requests().at(0).find("Content-Length"), std::string::npos);
  }
}

TEST_F(HttpDoLoopback, EmptyBodyIsAOneByteBufferWithTheRealStatus) {
  const struct {
    std::string reply;
    int status;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204},
      {"HTTP/1.0 503 Busy\r\n\r\n", 503},  // read until close, nothing came
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.reply);
    loopback_script s;
    s.read_request().send(r.reply);
    loopback_server srv(s);
    ASSERT_EQ(run(srv, "GET", "/", nullptr, nullptr, 0), 0);
    EXPECT_EQ(resp_.ok, 1);
    EXPECT_EQ(resp_.status, r.status);
    ASSERT_NE(resp_.body, nullptr);
    EXPECT_EQ(resp_.body_len, 0u);
    EXPECT_EQ(resp_.body[0], '\0');
  }
}

TEST_F(HttpDoLoopback, ErrorStatusesAndRedirectsAreResponsesNotFailures) {
  for (int status : {301, 404, 500}) {
    SCOPED_TRACE(status);
    loopback_script s;
    s.read_request().send("HTTP/1.1 " + std::to_string(status) +
                          " X\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    loopback_server srv(s);
    ASSERT_EQ(run(srv, "GET", "/", nullptr, nullptr, 0), 0);
    EXPECT_EQ(resp_.status, status);
    EXPECT_EQ(body(), "abc");
  }
}

TEST_F(HttpDoLoopback, UnreadableBodyArrivesEmptyWithTheRealStatus) {
  const struct {
    const char *name;
    loopback_script script;
  } rows[] = {
      {"cut short", loopback_script().read_request().send(
                        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")},
      {"reset", loopback_script()
                    .read_request()
                    .send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                    .sleep(50)
                    .reset()},
      {"chunk ends inside data",
       loopback_script().read_request().send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             "10\r\nabc")},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    loopback_server srv(r.script);
    ASSERT_EQ(run(srv, "GET", "/", nullptr, nullptr, 0), 0);
    EXPECT_EQ(resp_.ok, 1);
    EXPECT_EQ(resp_.status, 200);
    ASSERT_NE(resp_.body, nullptr);
    EXPECT_EQ(resp_.body_len, 0u);
  }
}

TEST_F(HttpDoLoopback, BodyOverTheSdkLimitArrivesEmpty) {
  std::string big(4194305, 'x');
  loopback_script s;
  s.read_request().send(ok_response(big));
  loopback_server srv(s);
  ASSERT_EQ(run(srv, "GET", "/", nullptr, nullptr, 0), 0);
  EXPECT_EQ(resp_.status, 200);
  EXPECT_EQ(resp_.body_len, 0u);
}

TEST_F(HttpDoLoopback, NoValidResponseHeadGivesTheSdkMessage) {
  const struct {
    const char *name;
    loopback_script script;
    const char *error;
  } rows[] = {
      {"closed at once", loopback_script().read_request().close(),
       "timeout reading response headers"},
      {"bad status line", loopback_script().read_request().send("HTTP/2 200 OK\r\n\r\n"),
       "bad status line"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    loopback_server srv(r.script);
    EXPECT_EQ(run(srv, "GET", "/", nullptr, nullptr, 0), -1);
    EXPECT_STREQ(resp_.error, r.error);
    EXPECT_EQ(resp_.ok, 0);
    EXPECT_EQ(resp_.status, 0);
    EXPECT_EQ(resp_.body, nullptr);
  }
}

TEST_F(HttpDoLoopback, OversizedRequestIsRefusedBeforeAnythingIsSent) {
  loopback_script s;
  s.read_request();
  loopback_server srv(s);
  std::string headers = "X-Big: " + std::string(9000, 'h') + "\r\n";
  EXPECT_EQ(ws_http_do("GET", srv.url("/").c_str(), headers.c_str(), nullptr, 0, 5000, &resp_), -1);
  EXPECT_STREQ(resp_.error, "request too large");
  EXPECT_TRUE(srv.wait_finished(5000));
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0], "");
}

TEST_F(HttpDoLoopback, SilentServerEndsWithinTheBudget) {
  loopback_script s;
  s.read_request().stall();
  loopback_server srv(s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ws_http_do("GET", srv.url("/").c_str(), nullptr, nullptr, 0, 300, &resp_), -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_STREQ(resp_.error, "timeout reading response headers");
  EXPECT_LT(took, std::chrono::seconds(3));
  srv.stop();
}

TEST_F(HttpDoLoopback, RefusedPortGivesTheConnectMessageAndStatusZero) {
  ws_test::refused_port refused;
  ASSERT_TRUE(refused.ok());
  std::string url = "http://127.0.0.1:" + std::to_string(refused.port()) + "/x";
  EXPECT_EQ(ws_http_do("GET", url.c_str(), nullptr, nullptr, 0, 2000, &resp_), -1);
  EXPECT_EQ(std::string(resp_.error),
            "connect to 127.0.0.1:" + std::to_string(refused.port()) + " failed");
  EXPECT_EQ(resp_.status, 0);
  EXPECT_EQ(resp_.ok, 0);
  EXPECT_EQ(resp_.body, nullptr);
}

TEST_F(HttpDoLoopback, UserInfoUrlIsRefusedByTheParserWithoutConnecting) {
  loopback_script s;
  s.read_request();
  loopback_server srv(s);
  std::string url = "http://user:secret@127.0.0.1:" + std::to_string(srv.port()) + "/";
  EXPECT_EQ(ws_http_do("GET", url.c_str(), nullptr, nullptr, 0, 1000, &resp_), -1);
  EXPECT_STRNE(resp_.error, "");
  EXPECT_STRNE(resp_.error, "unsupported URL");
  EXPECT_EQ(std::string(resp_.error).find("secret"), std::string::npos);
  EXPECT_EQ(srv.connections_accepted(), 0);
  srv.stop();
}

}  // namespace
