#include "agent/runtime/AgentValueReaders.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "agent/common/AgentError.h"
#include "agent/common/TextLines.h"
#include "platform/files/FileDescriptor.h"
#include "platform/unicode/UnicodeText.h"

namespace kestrova {
namespace {

const std::string& takeValue(std::string_view option, const std::vector<std::string>& arguments, size_t& index) {
  const size_t next = index + 1;
  if (next >= arguments.size()) throw AgentError::missingValue(std::string(option));
  index = next;
  return arguments[next];
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then one or more decimal digits and nothing else. The magnitude saturates at
// uint64's maximum, which every caller refuses.
struct SignedDigits {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<SignedDigits> parseSignedDigits(std::string_view text) {
  SignedDigits result;
  size_t position = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    result.negative = text[0] == '-';
    position = 1;
  }
  if (position == text.size()) return std::nullopt;
  constexpr std::uint64_t kMaximum = std::numeric_limits<std::uint64_t>::max();
  for (; position < text.size(); ++position) {
    if (!isDigit(text[position])) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(text[position] - '0');
    result.magnitude = result.magnitude > (kMaximum - digit) / 10 ? kMaximum : result.magnitude * 10 + digit;
  }
  return result;
}

std::string permissionText(mode_t mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%o", static_cast<unsigned>(mode & 07777));
  return buffer;
}

// The whole file and the permission bits of what was read (fstat of the open descriptor, so a
// symbolic link reports its target); nothing when the file cannot be read.
struct SecretFile {
  std::string bytes;
  std::optional<mode_t> mode;
};
std::optional<SecretFile> readSecretFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  SecretFile result;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0) result.mode = info.st_mode;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a folder fails here with EISDIR
    }
    result.bytes.append(buffer, static_cast<size_t>(count));
  }
  return result;
}

bool isLetterOrNumber(char32_t scalar) {
  switch (UnicodeText::generalCategory(scalar)) {
    case UnicodeGeneralCategory::uppercaseLetter:
    case UnicodeGeneralCategory::lowercaseLetter:
    case UnicodeGeneralCategory::titlecaseLetter:
    case UnicodeGeneralCategory::modifierLetter:
    case UnicodeGeneralCategory::otherLetter:
    case UnicodeGeneralCategory::decimalNumber:
    case UnicodeGeneralCategory::letterNumber:
    case UnicodeGeneralCategory::otherNumber:
      return true;
    default:
      return false;
  }
}

// Characters are user-perceived characters (lower-cased in the root locale): a letter with combining
// marks stays whole, and its first scalar decides whether it is kept.
std::string cleanedHostName(const std::string& hostName) {
  std::string out;
  for (const std::string& character : UnicodeText::characters(UnicodeText::lowercased(hostName))) {
    const std::u32string scalars = UnicodeText::scalars(character);
    if (!scalars.empty() && isLetterOrNumber(scalars.front())) {
      out += character;
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  const size_t begin = out.find_first_not_of('-');
  if (begin == std::string::npos) return "";
  return out.substr(begin, out.find_last_not_of('-') - begin + 1);
}

}  // namespace

std::string AgentValueReaders::nonEmptyValue(std::string_view option, const std::vector<std::string>& arguments,
                                             size_t& index) {
  const std::string& value = takeValue(option, arguments, index);
  if (TextLines::isBlankOrLineBreaks(value)) throw AgentError::invalidValue(std::string(option), value);
  return value;
}

double AgentValueReaders::interval(std::string_view option, const std::vector<std::string>& arguments, size_t& index) {
  const std::string& value = takeValue(option, arguments, index);
  // strtod skips leading white space, which a value may not have; a trailing one is left unread.
  // It reads in the C locale: the tray's process takes a locale from its environment, whose
  // decimal point may be a comma, and "0.25" must read the same there.
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const bool startsClean = !value.empty() && value.find_first_of(" \t\n\v\f\r") != 0;
  char* end = nullptr;
  const double seconds = startsClean ? ::strtod_l(value.c_str(), &end, cLocale) : 0;
  if (!startsClean || end != value.c_str() + value.size() || !std::isfinite(seconds) || !(seconds > 0)) {
    throw AgentError::invalidValue(std::string(option), value);
  }
  return std::min(seconds, kLongestIntervalSeconds);
}

std::int64_t AgentValueReaders::nonNegativeInt(std::string_view option, const std::vector<std::string>& arguments,
                                               size_t& index) {
  const std::string& value = takeValue(option, arguments, index);
  const auto digits = parseSignedDigits(value);
  if (!digits || (digits->negative && digits->magnitude != 0) ||
      digits->magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw AgentError::invalidValue(std::string(option), value);
  }
  return static_cast<std::int64_t>(digits->magnitude);
}

std::uint16_t AgentValueReaders::port(std::string_view option, const std::vector<std::string>& arguments,
                                      size_t& index) {
  const std::string& value = takeValue(option, arguments, index);
  const auto digits = parseSignedDigits(value);
  // A negative text can only name 0, which is refused like any 0.
  if (!digits || digits->negative || digits->magnitude == 0 || digits->magnitude > 65535) {
    throw AgentError::invalidValue(std::string(option), value);
  }
  return static_cast<std::uint16_t>(digits->magnitude);
}

std::string AgentValueReaders::secret(const std::string& path, std::string_view option,
                                      std::vector<std::string>& warnings) {
  const auto file = readSecretFile(path);
  if (!file) throw AgentError::unreadableSecretFile(std::string(option), path);
  const std::string text = UnicodeText::wellFormedUtf8(file->bytes);
  const auto lines = TextLines::nonEmptyLines(text);
  const std::string_view first = lines.empty() ? std::string_view() : TextLines::trimBlanks(lines.front());
  if (first.empty()) throw AgentError::invalidValue(std::string(option), path);
  if (file->mode && (*file->mode & 077) != 0) {
    warnings.push_back(std::string(option) + " " + path + " is readable by other users (mode " +
                       permissionText(*file->mode) + "); chmod 600 it");
  }
  return std::string(first);
}

DeviceID AgentValueReaders::defaultCloudKitOriginDeviceID() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer) != 0) return originDeviceIDForHostName("local");
  return originDeviceIDForHostName(std::string_view(buffer, ::strnlen(buffer, sizeof buffer)));
}

DeviceID AgentValueReaders::originDeviceIDForHostName(std::string_view hostName) {
  const std::string cleaned = cleanedHostName(UnicodeText::wellFormedUtf8(hostName));
  return DeviceID("mac-agent-" + (cleaned.empty() ? std::string("local") : cleaned));
}

}  // namespace kestrova
