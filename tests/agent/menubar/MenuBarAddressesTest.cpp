/*
 * Checks which URLs the menu lists for given addresses and ports, and which answers count as a
 * public IPv4 address.
 */
#include <gtest/gtest.h>

#include "agent/menubar/MenuBarAddresses.h"

namespace kestrova {
namespace menu_bar_addresses_test {

using Row = MenuBarAddresses::AddressRow;

TEST(MenuBarAddresses, RowsAndPublicAddress) {
  // With an HTTPS port, a local address gets an https row and then an http one, while the public
  // address gets https only. Without that port both fall back to http.
  EXPECT_EQ(MenuBarAddresses::rows({"192.168.1.10"}, "203.0.113.5", 18783, 18784),
            (std::vector<Row>{{Row::Kind::localNetwork, "https://192.168.1.10:18784"},
                              {Row::Kind::localNetwork, "http://192.168.1.10:18783"},
                              {Row::Kind::publicIP, "https://203.0.113.5:18784"}}));
  EXPECT_EQ(MenuBarAddresses::rows({"192.168.1.10"}, "203.0.113.5", 18783, std::nullopt),
            (std::vector<Row>{{Row::Kind::localNetwork, "http://192.168.1.10:18783"},
                              {Row::Kind::publicIP, "http://203.0.113.5:18783"}}));
  // An empty public address adds no row, and IPv6 is bracketed to keep its colons apart from the
  // port's.
  EXPECT_EQ(MenuBarAddresses::rows({"fd00::1"}, "", 80, std::nullopt),
            (std::vector<Row>{{Row::Kind::localNetwork, "http://[fd00::1]:80"}}));

  // Surrounding white space is dropped; anything else around the address refuses it.
  const std::pair<std::string, std::optional<std::string>> bodies[] = {
      {"203.0.113.5\n", "203.0.113.5"}, {" \t203.0.113.5\r\n", "203.0.113.5"}, {"203.0.113", std::nullopt},
      {"<html>203.0.113.5</html>", std::nullopt}, {"", std::nullopt}, {"2a00::1", std::nullopt},
  };
  for (const auto& [body, expected] : bodies) EXPECT_EQ(MenuBarAddresses::parsePublicIPv4(bytesOf(body)), expected) << body;
}

}  // namespace menu_bar_addresses_test
}  // namespace kestrova
