#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/encoding/Bytes.h"

namespace kestrova {

// The rows the tray shows for the addresses under which a phone can reach this machine (which
// LAN addresses those are is LocalNetworkAddresses' rule), and the public address they end with.
struct MenuBarAddresses {
  struct AddressRow {
    enum class Kind { localNetwork, publicIP };
    Kind kind = Kind::localNetwork;
    std::string url;

    friend bool operator==(const AddressRow&, const AddressRow&) = default;
  };

  // Per LAN address an https row (when there is an HTTPS port) and then an http row; then, for a
  // non-empty public address, one row: https with the HTTPS port when there is one, else http. An
  // address holding ":" is written in brackets.
  static std::vector<AddressRow> rows(const std::vector<std::string>& lanIPv4,
                                      const std::optional<std::string>& publicIPv4, std::int64_t httpPort,
                                      const std::optional<std::int64_t>& httpsPort);

  // The body of a what-is-my-address answer: the text (invalid UTF-8 replaced) trimmed of white space
  // when it is a dotted IPv4 address; none otherwise.
  static std::optional<std::string> parsePublicIPv4(ByteView body);
};

}  // namespace kestrova
