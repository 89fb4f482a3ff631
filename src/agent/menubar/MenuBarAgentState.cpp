/*
 * Puts the agent's state, its issues and the numbers in them into the wording the tray shows.
 * title() picks a fixed text by the position of the state in its variant, while detail() visits
 * the variant and, for NeedsAttention, hands over to the issue's own detail(). Byte amounts and
 * relative times are written by MenuBarFormat. The current time is passed in, not read here, so
 * the caller decides what moment an old heartbeat is measured against.
 */
#include "agent/menubar/MenuBarAgentState.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "agent/menubar/MenuBarDesktopText.h"
#include "agent/menubar/MenuBarServiceText.h"
#include "agent/menubar/MenuBarText.h"
#include "platform/unicode/RelativeDateText.h"

namespace kestrova {

namespace {

// Joins several lambdas into one object for std::visit; the using declaration puts their call
// operators into one overload set. A variant alternative that no lambda accepts is a compile
// error, so a new one cannot be forgotten.
template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// `value` with up to `decimals` places, trailing zeros dropped. With a decimal point whatever the
// process's locale: the texts around it are English, and so are the counts' thousands commas.
std::string trimmedDecimal(double value, int decimals) {
  char buffer[64];
  // to_chars writes no terminating zero, hence the pointer pair below. byteCount() scales its
  // values to less than 1000, which fits the buffer easily.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string text(buffer, written.ptr);
  // Zeros are dropped only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2",
  // but "500" must not shrink to "5".
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

}  // namespace

std::string MenuBarFormat::count(std::int64_t value) {
  // Through the unsigned magnitude: the negation of the smallest int64 does not fit.
  const bool negative = value < 0;
  // Unsigned subtraction wraps modulo 2^64, so -5 gives 5 and the smallest int64 gives
  // 9223372036854775808.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    // A comma goes where the digits still to come are a multiple of three: in "1234567" before
    // index 1 (six left) and index 4 (three left), giving "1,234,567". Index 0 is left out so that
    // "123" gets no leading comma.
    if (index > 0 && (digits.size() - index) % 3 == 0) out += ',';
    out += digits[index];
  }
  return negative ? "-" + out : out;
}

std::string MenuBarFormat::byteCount(std::int64_t bytes) {
  // The smallest int64 has no positive counterpart, so the largest stands in. The one byte of
  // difference vanishes in rounding, and the result is "-9.22 EB".
  if (bytes < 0) return "-" + byteCount(bytes == INT64_MIN ? INT64_MAX : -bytes);
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
  double scaled = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // 1,500,000 bytes start as 1500 KB and take one more step to "1.5 MB". The bound on `unit` keeps
  // the index inside both tables, which must stay equally long.
  while (scaled >= 1000.0 && unit + 1 < std::size(units)) {
    scaled /= 1000.0;
    ++unit;
  }
  return trimmedDecimal(scaled, decimals[unit]) + " " + units[unit];
}

std::string MenuBarFormat::relative(Date date, Date now) { return relativeDateText(date, now); }

std::string MenuBarAgentIssue::detail(Date now) const {
  return std::visit(
      Overloaded{
          [&](const HeartbeatStale& stale) {
            return formatted(MenuBarText::noHeartbeatSince, {MenuBarFormat::relative(stale.since, now)});
          },
          [](const UnexpectedResponse& unexpected) {
            return formatted(MenuBarText::unexpectedResponse, {unexpected.status});
          },
          [](const TokenMissing&) { return formatted(MenuBarText::tokenFileMissing); },
          [](const TokenRejected&) { return formatted(MenuBarText::tokenRejected); },
          [](const SnapshotUnavailable&) { return formatted(MenuBarText::snapshotUnavailable); },
          [](const IndexNotSaved& failed) { return formatted(MenuBarDesktopText::indexNotSaved, failed.reason); },
          [](const PortTaken& taken) { return formatted(MenuBarDesktopText::portTaken, std::to_string(taken.port)); },
          [](const OtherSetupsAgent& other) {
            return formatted(MenuBarDesktopText::otherSetupsAgent, std::to_string(other.port));
          },
      },
      value);
}

std::string MenuBarAgentState::title() const {
  // Indexed by the variant's position, so the order must match that of the alternatives. The
  // assertion below compares only the number of entries; swapping two alternatives would still
  // compile and show the wrong titles.
  const MenuBarText tags[] = {MenuBarText::running, MenuBarText::diskSpaceLow, MenuBarText::needsAttention,
                              MenuBarText::checking, MenuBarText::recoveringFromSleep, MenuBarText::stopped,
                              MenuBarText::notSetUpYet};
  static_assert(std::size(tags) == std::variant_size_v<decltype(value)>);
  return formatted(tags[value.index()]);
}

std::optional<std::string> MenuBarAgentState::detail(Date now) const {
  // std::visit needs the same result type from every handler, which is why each lambda spells it
  // out; one that returns just std::nullopt would otherwise have a type of its own.
  return std::visit(
      Overloaded{
          [](const Running& running) -> std::optional<std::string> {
            // Only an unknown count gives no detail; a known count of zero is still put into
            // words.
            if (!running.itemCount) return std::nullopt;
            return counted(MenuBarText::servingItems, *running.itemCount);
          },
          [](const DiskLow& low) -> std::optional<std::string> {
            // An unknown amount of free space is written as "0 bytes".
            return formatted(MenuBarText::writesPaused, {MenuBarFormat::byteCount(low.freeBytes.value_or(0))});
          },
          [&](const NeedsAttention& attention) -> std::optional<std::string> { return attention.issue.detail(now); },
          [](const Checking&) -> std::optional<std::string> { return std::nullopt; },
          [](const RecoveringFromSleep&) -> std::optional<std::string> {
            return formatted(MenuBarText::reconnectingAfterWake);
          },
          [](const Stopped&) -> std::optional<std::string> {
            return formatted(MenuBarText::agentNotResponding);
          },
          [](const NotSetUp&) -> std::optional<std::string> {
            return std::string(rawValue(MenuBarServiceText::sharingNotSetUp));
          },
      },
      value);
}

}  // namespace kestrova
