// Enrolment: a new tunnel and its enrolment token for each request, answered as the test scripted.
#include "relay_standin/json_text.h"
#include "relay_standin/relay_standin.h"

#include <nlohmann/json.hpp>

#include <random>
#include <thread>

namespace kestrova::relay_standin {

namespace {

// What a test has scripted for later enrolments (answer, delayMs) beside what earlier ones sent
// (count and the last values). Connections are served on several threads, so each read or write of
// these goes through lock.
struct Enrolments {
  std::mutex lock;
  std::string answer = "created";
  int delayMs = 0;
  int count = 0;
  std::string lastTargetDeviceID;
  std::string lastContentType;
};

Enrolments enrolments;

// Bits gather at the low end of buffer and leave six at a time, oldest first. Old bits pushed out
// at the top by the shift were already written. No "=" padding follows: the single byte 0x4D gives
// 010011 and a leftover 01, filled up to 010000, hence "TQ".
std::string base64URL(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(buffer >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
  return out;
}

std::string randomLetters(std::size_t count) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 generator{std::random_device{}()};
  std::string out;
  // 36 is 26 letters and 10 digits, so the closing zero of the array is never picked.
  for (std::size_t i = 0; i < count; ++i) out += letters[generator() % 36];
  return out;
}

}  // namespace

// The enrolment route and its two control routes.
bool serveEnrollment(Connection& connection, const Request& request, const std::string& path,
                     const std::map<std::string, std::string>& query) {
  if (path == "/control/enroll") {
    std::lock_guard lock(enrolments.lock);
    if (query.count("answer")) enrolments.answer = query.at("answer");
    // Leaving out delayMs resets the delay to 0, while leaving out answer keeps the earlier mode.
    enrolments.delayMs = query.count("delayMs") ? std::stoi(query.at("delayMs")) : 0;
    answer(connection, 200, "ok");
    return true;
  }
  if (path == "/control/enrollments") {
    nlohmann::json state;
    {
      std::lock_guard lock(enrolments.lock);
      state = {{"count", enrolments.count}, {"lastTargetDeviceID", enrolments.lastTargetDeviceID},
               {"lastContentType", enrolments.lastContentType}};
    }
    answer(connection, 200, jsonText(state), "application/json");
    return true;
  }
  // False hands the request on to the other routes. The caller asks here first, so the two control
  // paths above must be matched before its general /control/ branch.
  if (path != settings.base + "/v2/enroll") return false;
  if (request.method != "POST") {
    answer(connection, 405, "POST only");
    return true;
  }
  const nlohmann::json body = parseJsonOrDiscarded(request.body);
  // Text that is not JSON parses to a discarded value, which is no object, and gets this 400 too.
  // The order counts: body is const, and [] on a missing key of a const object is undefined.
  if (!body.is_object() || !body.contains("targetDeviceID") || !body["targetDeviceID"].is_string()) {
    answer(connection, 400, "targetDeviceID required");
    return true;
  }
  std::string mode;
  int delayMs = 0;
  {
    std::lock_guard lock(enrolments.lock);
    // Only requests that passed the checks count, and they count before the delay, so a test can
    // see one that is still being held.
    ++enrolments.count;
    enrolments.lastTargetDeviceID = body["targetDeviceID"].get<std::string>();
    const std::string* type = request.find("Content-Type");
    enrolments.lastContentType = type == nullptr ? "" : *type;
    // The script is copied so that the sleep below runs without the lock; a change made meanwhile
    // applies to later requests only.
    mode = enrolments.answer;
    delayMs = enrolments.delayMs;
  }
  if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  // "short-id" gives 15 characters with no prefix, "empty-id" none, and other modes "tun-" plus
  // 16, which is 20.
  const std::string tunnelID = mode == "short-id" ? randomLetters(15) : mode == "empty-id" ? "" : "tun-" + randomLetters(16);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Times are whole seconds since the epoch; 30 * 86400 is 2,592,000, or 30 days.
  const nlohmann::json claims = {{"scope", "enroll"}, {"tunnelID", tunnelID}, {"targetDeviceID", body["targetDeviceID"]},
                                 {"issuedAt", now}, {"expiresAt", now + 30 * 86400}};
  const nlohmann::json created = {{"tunnelID", tunnelID}, {"enrollToken", "v1." + base64URL(jsonText(claims)) + ".standin"}};
  if (mode == "array") {
    answer(connection, 201, "[]", "application/json");
  } else {
    // Only "ok" answers 200; an unknown mode acts like "created".
    answer(connection, mode == "ok" ? 200 : 201, jsonText(created), "application/json");
  }
  return true;
}

}  // namespace kestrova::relay_standin
