/*
 * Pins down which relay base URLs the setup accepts and which default it takes from the
 * environment. A table feeds usableRelayBaseURL, where nullopt means there is no usable relay. The
 * second test sets the variable named by relayBaseURLVariable and expects defaultRelayBaseURL to
 * judge its value the same way.
 */
#include <gtest/gtest.h>

#include "SetupTestSupport.h"
#include "agent/setup/AgentSetupOptions.h"

namespace kestrova {
namespace agent_setup_options_test {

TEST(AgentSetupOptions, OnlyARealRelayReachableWithoutCleartextTokensIsUsable) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> usable;
  };
  // An accepted URL loses the blanks around it and is otherwise returned as given, with or without
  // a final slash. The placeholder is recognised by its host, so another letter case, port or path
  // does not make it usable. Plain http passes for the two loopback hosts but not for a private
  // network address.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"https://relay.kestrova.example/", std::nullopt},  // the placeholder of earlier setups
      {"HTTPS://Relay.Kestrova.EXAMPLE/tunnels", std::nullopt},
      {"https://relay.kestrova.example:8443", std::nullopt},
      {"https://relay.example/base", "https://relay.example/base"},
      {" https://relay.example/ ", "https://relay.example/"},
      {"http://127.0.0.1:8080/relay", "http://127.0.0.1:8080/relay"},  // a stand-in on this machine
      {"http://localhost/", "http://localhost/"},
      {"http://relay.example/", std::nullopt},  // the enrolment token would travel in clear
      {"http://192.168.1.2/", std::nullopt},
      {"ftp://relay.example/", std::nullopt},
      {"relay.example", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https://relay example/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentSetupOptions::usableRelayBaseURL(c.text), c.usable) << c.text.value_or("(absent)");
  }
}

TEST(AgentSetupOptions, TheDefaultRelayIsTheOneTheEnvironmentNames) {
  {
    testing::ScopedEnvironment unset{AgentSetupOptions::relayBaseURLVariable, ""};
    ::unsetenv(AgentSetupOptions::relayBaseURLVariable);
    EXPECT_EQ(AgentSetupOptions::defaultRelayBaseURL(), std::nullopt);
  }
  {
    testing::ScopedEnvironment named{AgentSetupOptions::relayBaseURLVariable, "https://relay.example/"};
    EXPECT_EQ(AgentSetupOptions::defaultRelayBaseURL(), "https://relay.example/");
  }
  {
    testing::ScopedEnvironment placeholder{AgentSetupOptions::relayBaseURLVariable,
                                           AgentSetupOptions::placeholderRelayBaseURL};
    EXPECT_EQ(AgentSetupOptions::defaultRelayBaseURL(), std::nullopt);
  }
}

}  // namespace agent_setup_options_test
}  // namespace kestrova
