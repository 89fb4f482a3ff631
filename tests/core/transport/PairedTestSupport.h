#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport/DirectTransportOutgoingRequest.h"
#include "support/TemporaryFolder.h"

namespace kestrova::paired_test {

using testing::TemporaryFolder;
using testing::readFile;

inline void writeFile(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

inline mode_t permissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

inline std::string fixture(const std::string& name) {
  return readFile(std::filesystem::path(KESTROVA_FIXTURES_DIR) / "transport" / name);
}

// The headers of a sent request as the agent's server hands them on: names lower-cased.
inline std::map<std::string, std::string> receivedHeaders(const DirectTransportOutgoingRequest& request) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headerFields()) {
    std::string lower = name;
    for (char& character : lower) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    headers[lower] = value;
  }
  return headers;
}

// The bare r ‖ s form (32 bytes each) of a DER ECDSA signature: 30 len 02 lenR R 02 lenS S.
inline std::vector<std::uint8_t> rawSignatureOf(const std::vector<std::uint8_t>& der) {
  auto fixedWidth = [](const std::uint8_t* begin, std::size_t length) {
    while (length > 32) {  // a leading zero keeps a high bit from reading as a sign
      ++begin;
      --length;
    }
    std::vector<std::uint8_t> out(32 - length, 0);
    out.insert(out.end(), begin, begin + length);
    return out;
  };
  const std::size_t rLength = der[3];
  std::vector<std::uint8_t> raw = fixedWidth(der.data() + 4, rLength);
  const auto s = fixedWidth(der.data() + 6 + rLength, der[5 + rLength]);
  raw.insert(raw.end(), s.begin(), s.end());
  return raw;
}

// Runs `action` and checks that it throws exactly `expected` (case, payload and message).
template <class Error, class Action>
void expectError(const Error& expected, Action&& action, const std::string& label = {}) {
  try {
    action();
    ADD_FAILURE() << label << ": expected \"" << expected.what() << "\", nothing thrown";
  } catch (const Error& error) {
    EXPECT_EQ(error, expected) << label << ": got \"" << error.what() << "\"";
    EXPECT_EQ(std::string(error.what()), std::string(expected.what())) << label;
  }
}

}  // namespace kestrova::paired_test
