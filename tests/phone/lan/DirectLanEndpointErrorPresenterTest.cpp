// The sentences shown for a failed request to a Mac endpoint.

#include <gtest/gtest.h>

#include "phone/lan/DirectLanEndpointErrorPresenter.h"

namespace kestrova {
namespace direct_lan_endpoint_error_presenter_test {

using Presenter = DirectLanEndpointErrorPresenter;

// Starts without a space, so each expected message ends its first sentence with one before adding
// this text.
const std::string connectivity =
    "Check that the iPhone is on the same Wi-Fi, Local Network access is allowed for Kestrova, the computer's origin server "
    "is running, and the computer's firewall allows the selected TCP port.";
// Stands as the whole message; the connectivity advice is not added to it.
const std::string sleepNotice = "컴퓨터가 잠자기 중일 수 있어요. Wake the computer, then retry.";

TEST(DirectLanEndpointErrorPresenter, TheSleepNoticeOnlyForATimeOutOrRefusalWhileSleeping) {
  struct Case {
    URLErrorCode code;
    std::optional<std::string> powerState;
    std::string expected;
  };
  // The state must match "sleeping" exactly: with a capital S, a time-out gets the ordinary
  // sentence. A lost connection gets its ordinary sentence even while the computer sleeps, because
  // the notice belongs only to the two codes of the first rows.
  const Case cases[] = {
      {URLErrorCode::timedOut, "sleeping", sleepNotice},
      {URLErrorCode::cannotConnectToHost, "sleeping", sleepNotice},
      {URLErrorCode::timedOut, "Sleeping", "LAN endpoint timed out before responding. " + connectivity},
      {URLErrorCode::timedOut, "awake", "LAN endpoint timed out before responding. " + connectivity},
      {URLErrorCode::cannotConnectToHost, std::nullopt, "LAN endpoint refused or did not accept the connection. " + connectivity},
      {URLErrorCode::networkConnectionLost, "sleeping", "LAN endpoint connection was lost during sync. " + connectivity},
      {URLErrorCode::notConnectedToInternet, std::nullopt,
       "LAN endpoint is unreachable from this iPhone: offline network path. " + connectivity},
  };
  for (const auto& c : cases) {
    // The error's own text, "failed", appears in none of the expected sentences: for these codes
    // the message is chosen by code and power state alone.
    EXPECT_EQ(Presenter::message(URLError(c.code, "failed"), "https://10.0.0.1", c.powerState), c.expected)
        << static_cast<int>(c.code) << " " << c.powerState.value_or("-");
  }
}

TEST(DirectLanEndpointErrorPresenter, PlainHTTPRefusalsAndTheGeneralForm) {
  const URLError refusedHTTP(URLErrorCode::appTransportSecurityRequiresSecureConnection, "blocked");
  EXPECT_EQ(Presenter::message(refusedHTTP, "http://192.168.1.20:8080"),
            "HTTP access to the LAN endpoint was blocked by App Transport Security. The app expects local HTTP for MVP LAN "
            "sync; verify NSAllowsLocalNetworking is present in the installed app.");
  EXPECT_EQ(Presenter::message(refusedHTTP, "http://mac.example.com"),
            "HTTP access to the public computer endpoint was blocked by App Transport Security. Use HTTPS/TLS for public direct "
            "endpoints, or use the future Kestrova Relay path; public raw HTTP is intentionally not allowed.");
  // A code without a sentence of its own shows the error's text, then the domain and number in
  // brackets. The text keeps its full stop, hence the one before the bracket.
  EXPECT_EQ(Presenter::message(URLError(URLErrorCode::cannotFindHost, "A server with the specified hostname could not be found."),
                               "https://10.0.0.1"),
            "A server with the specified hostname could not be found. (NSURLErrorDomain -1003). Check the Direct LAN endpoint, "
            "pairing token, route, and computer origin server status.");
}

TEST(DirectLanEndpointErrorPresenter, PrivateAndLocalHosts) {
  // The false rows sit just outside the private ranges: 172.16 to 172.31 count, while 172.15 and
  // 172.32 do not, and 169.254 counts while 169.253 does not. Letter case, a port and surrounding
  // white space make no difference. Text without a host, such as "mailto:x", is answered with
  // false.
  const std::pair<const char*, bool> cases[] = {
      {"http://LocalHost:8080", true}, {"http://[::1]:8080", true}, {"https://studio.local", true},
      {"https://10.1.2.3", true},      {"https://127.0.0.1", true},  {"https://169.254.9.9", true},
      {"https://172.16.0.1", true},    {"https://172.31.255.255", true}, {"https://192.168.0.1", true},
      {" https://10.0.0.1\n", true},   {"https://10.example.1.2.3", true}, {"https://10.300.400.500", true},
      {"https://fdfood.example", true},
      {"https://11.0.0.1", false},     {"https://172.15.0.1", false}, {"https://172.32.0.1", false},
      {"https://169.253.1.1", false},  {"https://192.169.0.1", false}, {"https://203.0.113.5", false},
      {"https://mac.example.com", false}, {"https://10.1.2", false}, {"not a url", false}, {"mailto:x", false},
  };
  for (const auto& [endpoint, expected] : cases) EXPECT_EQ(Presenter::isPrivateOrLocalEndpoint(endpoint), expected) << endpoint;
}

TEST(DirectLanEndpointErrorPresenter, ReadsThePowerStateOfAStatusDocument) {
  // Only a string under the key of a top-level object is taken. Null, a number, an array or text
  // that is not JSON gives no state instead of an error, and without a state the presenter falls
  // back to its ordinary sentences.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"powerState":"sleeping","version":3})", "sleeping"},
      {R"({"version":3})", std::nullopt},
      {R"({"powerState":null})", std::nullopt},
      {R"({"powerState":1})", std::nullopt},
      {R"(["sleeping"])", std::nullopt},
      {"sleeping", std::nullopt},
  };
  for (const auto& [document, expected] : cases) EXPECT_EQ(Presenter::powerState(bytesOf(document)), expected) << document;
}

}  // namespace direct_lan_endpoint_error_presenter_test
}  // namespace kestrova
