/*
 * Turns the outcome of one heartbeat into a verdict, the detail text and the operator's next step.
 * A transfer without a response goes through classifyTransferFailure, which sorts by libcurl's
 * code and hands the TLS codes to tlsFailure, where OpenSSL's verify result picks a narrower step.
 * A heartbeat that got a response goes through classifyHeartbeatStatus, which sorts by the HTTP
 * status. Nothing is kept between calls, so the two entry points need no order.
 */
#include "agent/plane_diagnosis.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace qm {
namespace {

constexpr std::string_view kNameStep =
    "check the host name in QUILLMERE_URL and this server's name service (/etc/resolv.conf, /etc/hosts)";
constexpr std::string_view kConnectStep =
    "check that the control plane listens at the host and port of QUILLMERE_URL and that no firewall "
    "blocks this server";
constexpr std::string_view kTimeoutStep =
    "check the network path to the control plane (firewall, proxy, routing): it took the connection but "
    "gave no answer in time";
constexpr std::string_view kClockStep =
    "check this server's clock (timedatectl): the certificate's validity dates must include the local time";
constexpr std::string_view kTrustStep =
    "the control plane's certificate must come from an authority this server trusts: install that CA in "
    "/usr/local/share/ca-certificates and run update-ca-certificates";
constexpr std::string_view kNameMismatchStep =
    "the certificate is not issued for the host in QUILLMERE_URL: use the name the certificate holds";
constexpr std::string_view kTlsStep = "check the control plane's TLS set-up (certificate chain, protocol versions)";
constexpr std::string_view kUrlStep = "QUILLMERE_URL must read http(s)://host[:port][/path]";
constexpr std::string_view kTokenStep =
    "copy this server's agent token from the control panel into QUILLMERE_AGENT_TOKEN in "
    "/etc/quillmere/agent.env";

// Groups the verify results that concern dates, of certificates and of revocation lists, including
// date fields that cannot be read. They share the clock step and make tlsFailure set clockMatters.
bool validityProblem(long verify) {
  switch (verify) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return true;
    default:
      return false;
  }
}

// Groups the results where the chain does not end at an issuer this server accepts: a missing
// issuer, a self-signed certificate or an invalid CA. Installing the right CA is the common next
// step.
bool untrustedIssuer(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_INVALID_CA:
      return true;
    default:
      return false;
  }
}

// Starts from the general TLS step and replaces it when the cause is known. With
// X509_V_ERR_CERT_HAS_EXPIRED the detail becomes "certificate has expired (<libcurl's message>)",
// the step becomes the clock step and clockMatters turns true.
PlaneProbe tlsFailure(long verify, std::string_view message) {
  PlaneProbe probe{PlaneAnswer::Tls, std::string(message), std::string(kTlsStep), false};
  // For X509_V_OK OpenSSL's text is just "ok", which would contradict the failure, so libcurl's
  // message then stands alone.
  if (verify != X509_V_OK) {
    // The verifier's own words, "certificate has expired" and the like.
    probe.detail = std::string(X509_verify_cert_error_string(verify)) + " (" + std::string(message) + ")";
  }
  if (validityProblem(verify)) {
    probe.nextStep = kClockStep;
    probe.clockMatters = true;
  } else if (untrustedIssuer(verify)) {
    probe.nextStep = kTrustStep;
  } else if (verify == X509_V_ERR_HOSTNAME_MISMATCH || message.find("subject name") != std::string_view::npos ||
             message.find("does not match target host") != std::string_view::npos) {
    // A name mismatch may be known only from the message, because libcurl can compare the host
    // name itself while the verify result stays X509_V_OK. The two searched phrases cover that
    // case.
    probe.nextStep = kNameMismatchStep;
  }
  return probe;
}

}  // namespace

// curlCode alone chooses the answer; tlsVerifyResult is read only for the TLS group, so its value
// does not matter for the other codes.
PlaneProbe classifyTransferFailure(int curlCode, long tlsVerifyResult, std::string_view message) {
  std::string text(message);
  switch (curlCode) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {PlaneAnswer::BadUrl, text, std::string(kUrlStep), false};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {PlaneAnswer::NoName, text, std::string(kNameStep), false};
    case CURLE_COULDNT_CONNECT:
      return {PlaneAnswer::NoConnection, text, std::string(kConnectStep), false};
    case CURLE_OPERATION_TIMEDOUT:
      return {PlaneAnswer::TimedOut, text, std::string(kTimeoutStep), false};
    // Recent libcurl defines CURLE_SSL_CACERT as an alias of this code, so a case of its own would
    // be a duplicate label.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return tlsFailure(tlsVerifyResult, message);
    // Catches the codes not named above, such as an empty reply or a receive error. The answer
    // stays distinct from NoConnection although the step is the same.
    default:
      return {PlaneAnswer::NoAnswer, text, std::string(kConnectStep), false};
  }
}

// Accepted is the one answer here with an empty next step. 401 and 403 both point at the token;
// the remaining codes share the answer Other and differ only in their step.
PlaneProbe classifyHeartbeatStatus(long code, std::string_view statusText) {
  std::string text(statusText);
  if (code >= 200 && code <= 299) return {PlaneAnswer::Accepted, text, "", false};
  if (code == 401 || code == 403) return {PlaneAnswer::Refused, text, std::string(kTokenStep), false};
  // Stays in place for codes that match no branch below, for example 400 or 429.
  std::string step = "look at the control plane's log for this heartbeat";
  if (code >= 300 && code <= 399) {
    step = "QUILLMERE_URL points at an address that redirects: use the address it redirects to";
  } else if (code == 404 || code == 405) {
    step = "check the path of QUILLMERE_URL: the agent's API is expected at /api/agent/ below it";
  } else if (code >= 500) {
    step = "the control plane has a fault of its own: look at its log, or try again later";
  }
  return {PlaneAnswer::Other, text, step, false};
}

}  // namespace qm
