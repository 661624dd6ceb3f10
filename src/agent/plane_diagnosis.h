// What -check makes of the one heartbeat it sends: a name that does not
// resolve, a connection nobody takes, a certificate this server does not
// accept, a token refused, or another answer, each with the operator's
// next step. Pure: the transfer's outcome goes in, the words come out.
#pragma once

#include <string>
#include <string_view>

namespace qm {

enum class PlaneAnswer { NotAsked, BadUrl, NoName, NoConnection, TimedOut, Tls, NoAnswer, Accepted, Refused, Other };

struct PlaneProbe {
  PlaneAnswer answer = PlaneAnswer::NotAsked;
  std::string detail;    // status text or the transfer's error text
  std::string nextStep;  // "" when there is nothing to do
  // A certificate outside its validity dates: the local clock is shown,
  // since a wrong clock is the usual cause.
  bool clockMatters = false;
};

// A transfer that got no response; curlCode is a CURLcode,
// tlsVerifyResult OpenSSL's X509_V_* result of the peer check.
PlaneProbe classifyTransferFailure(int curlCode, long tlsVerifyResult, std::string_view message);

// A response to the heartbeat.
PlaneProbe classifyHeartbeatStatus(long code, std::string_view statusText);

}  // namespace qm
