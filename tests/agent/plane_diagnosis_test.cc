#include "agent/plane_diagnosis.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

namespace qm {
namespace {

TEST(PlaneDiagnosis, TransferFailures) {
  struct Case {
    std::string title;
    int curlCode;
    long verify;
    std::string message;
    PlaneAnswer answer;
    std::string detail;
    std::string stepStart;
    bool clock;
  } cases[] = {
      {"name", CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: cp.invalid", PlaneAnswer::NoName,
       "Could not resolve host: cp.invalid", "check the host name in QUILLMERE_URL", false},
      {"refused connection", CURLE_COULDNT_CONNECT, 0, "Failed to connect", PlaneAnswer::NoConnection,
       "Failed to connect", "check that the control plane listens", false},
      {"no answer in time", CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out", PlaneAnswer::TimedOut,
       "Operation timed out", "check the network path", false},
      {"expired", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED, "SSL certificate problem",
       PlaneAnswer::Tls, "certificate has expired (SSL certificate problem)", "check this server's clock", true},
      {"not yet valid", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID, "x", PlaneAnswer::Tls,
       "certificate is not yet valid (x)", "check this server's clock", true},
      {"unknown authority", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "x",
       PlaneAnswer::Tls, "unable to get local issuer certificate (x)", "the control plane's certificate must come",
       false},
      {"self-signed", CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "x", PlaneAnswer::Tls,
       "self-signed certificate (x)", "the control plane's certificate must come", false},
      {"other name", CURLE_PEER_FAILED_VERIFICATION, X509_V_OK,
       "SSL: no alternative certificate subject name matches target host name 'cp'", PlaneAnswer::Tls,
       "SSL: no alternative certificate subject name matches target host name 'cp'",
       "the certificate is not issued for the host", false},
      {"handshake", CURLE_SSL_CONNECT_ERROR, X509_V_OK, "wrong version number", PlaneAnswer::Tls,
       "wrong version number", "check the control plane's TLS set-up", false},
      {"url", CURLE_URL_MALFORMAT, 0, "parse \"x\": Bad scheme", PlaneAnswer::BadUrl, "parse \"x\": Bad scheme",
       "QUILLMERE_URL must read", false},
      {"anything else", CURLE_RECV_ERROR, 0, "Connection reset by peer", PlaneAnswer::NoAnswer,
       "Connection reset by peer", "check that the control plane listens", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    PlaneProbe probe = classifyTransferFailure(c.curlCode, c.verify, c.message);
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.detail, c.detail);
    EXPECT_TRUE(probe.nextStep.starts_with(c.stepStart)) << probe.nextStep;
    EXPECT_EQ(probe.clockMatters, c.clock);
  }
}

TEST(PlaneDiagnosis, HeartbeatStatus) {
  struct Case {
    long code;
    std::string text;
    PlaneAnswer answer;
    std::string stepStart;
  } cases[] = {
      {204, "204 No Content", PlaneAnswer::Accepted, ""},
      {200, "200 OK", PlaneAnswer::Accepted, ""},
      {401, "401 Unauthorized", PlaneAnswer::Refused, "copy this server's agent token"},
      {403, "403 Forbidden", PlaneAnswer::Refused, "copy this server's agent token"},
      {404, "404 Not Found", PlaneAnswer::Other, "check the path of QUILLMERE_URL"},
      {301, "301 Moved Permanently", PlaneAnswer::Other, "QUILLMERE_URL points at an address that redirects"},
      {502, "502 Bad Gateway", PlaneAnswer::Other, "the control plane has a fault of its own"},
      {429, "429 Too Many Requests", PlaneAnswer::Other, "look at the control plane's log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PlaneProbe probe = classifyHeartbeatStatus(c.code, c.text);
    EXPECT_EQ(probe.answer, c.answer);
    EXPECT_EQ(probe.detail, c.text);
    if (c.stepStart.empty()) {
      EXPECT_EQ(probe.nextStep, "");
    } else {
      EXPECT_TRUE(probe.nextStep.starts_with(c.stepStart)) << probe.nextStep;
    }
  }
}

}  // namespace
}  // namespace qm
