/*
 * Checks the binary relay frame format and the JSON payloads carried in it. Small helpers build
 * raw headers and turn thrown frame errors into values, so that results and refusals can be
 * compared with the same EXPECT_EQ. A table fixes the limits and the order of the checks, then two
 * randomised tests compare decode(), validate() and both encoders with one another. The last tests
 * cover which payload keys are required, optional or ignored.
 */
#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "core/relay/DirectRelayErrorPayload.h"
#include "core/relay/DirectRelayFrame.h"
#include "core/relay/DirectRelayRequestHead.h"
#include "core/relay/DirectRelayResponseHead.h"
#include "platform/json/JsonError.h"

namespace kestrova {
namespace direct_relay_frame_test {

using Type = DirectRelayFrameType;
using Error = DirectRelayFrameError;
using Outcome = std::variant<DirectRelayFrame, Error>;

// The header is 17 bytes: four of magic, one for the type, then stream, seq and length as
// big-endian 32-bit numbers. The length is written as given, so a test can make it disagree with
// the payload.
Bytes header(std::uint8_t type, std::uint32_t streamID, std::uint32_t seq, std::uint32_t length) {
  Bytes out{'K', 'V', 'R', '1', type};
  for (std::uint32_t value : {streamID, seq, length}) {
    const auto bytes = DirectRelayFrame::bigEndianBytes(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

Bytes withPayload(Bytes head, std::size_t payloadBytes, std::uint8_t fill = 'x') {
  // The length field in the header is left alone; matching it to payloadBytes is up to the caller.
  head.insert(head.end(), payloadBytes, fill);
  return head;
}

Outcome decoded(const Bytes& buffer) {
  // Only frame errors become values. Another exception type would escape and fail the test.
  try {
    return DirectRelayFrame::decode(buffer);
  } catch (const Error& error) {
    return error;
  }
}

std::optional<Error> validationError(const DirectRelayFrame& frame) {
  try {
    frame.validate();
    return std::nullopt;
  } catch (const Error& error) {
    return error;
  }
}

std::optional<Error> encodingError(const DirectRelayFrame& frame) {
  try {
    (void)frame.encoded();
    return std::nullopt;
  } catch (const Error& error) {
    return error;
  }
}

// The frame encoded in place, its payload placed behind header room that holds other bytes.
std::variant<Bytes, Error> encodedInPlace(const DirectRelayFrame& frame) {
  // The filler is not zero, so header bytes that the encoder failed to overwrite would show up
  // when the result is compared with encoded().
  Bytes framed(DirectRelayFrame::headerBytes, 0xEE);
  framed.insert(framed.end(), frame.payload.begin(), frame.payload.end());
  try {
    return DirectRelayFrame::encodedInPlace(frame.type, frame.streamID, frame.seq, std::move(framed));
  } catch (const Error& error) {
    return error;
  }
}

TEST(DirectRelayFrame, DecodesOrRefusesBuffers) {
  const Bytes validEnd = header(3, 5, 1, 0);
  const Bytes secondFrame = validEnd;
  Bytes twoFrames = validEnd;
  twoFrames.insert(twoFrames.end(), secondFrame.begin(), secondFrame.end());
  // This buffer has two faults, a wrong magic and type 0, to show which one is reported.
  Bytes badMagicWithBadType = header(0, 5, 1, 0);
  badMagicWithBadType[0] = 'X';

  struct Case {
    const char* name;
    Bytes buffer;
    Outcome expected;
  };
  // Rows with two faults fix the order of the checks. Sixteen zero bytes are truncated before
  // their magic matters, magic comes before type, and type before length. A payload over 1 MiB is
  // reported as too large even on stream 0 or in a ping, where another rule is broken too.
  const Case cases[] = {
      {"17-byte requestEnd", validEnd, DirectRelayFrame{Type::requestEnd, 5, 1, {}}},
      {"16 bytes", Bytes(validEnd.begin(), validEnd.end() - 1), Error(Error::Case::truncated)},
      {"16 zero bytes", Bytes(16, 0), Error(Error::Case::truncated)},
      {"bad magic before bad type", badMagicWithBadType, Error(Error::Case::badMagic)},
      {"type 0", header(0, 5, 1, 0), Error::unknownType(0)},
      {"type 11", header(11, 5, 1, 0), Error::unknownType(11)},
      {"type checked before length", withPayload(header(11, 5, 1, 9), 2), Error::unknownType(11)},
      {"length larger than the bytes", withPayload(header(5, 5, 1, 4), 3), Error(Error::Case::lengthMismatch)},
      {"length smaller than the bytes", withPayload(header(5, 5, 1, 2), 3), Error(Error::Case::lengthMismatch)},
      {"a second valid frame behind", twoFrames, Error(Error::Case::lengthMismatch)},
      {"1 MiB body", withPayload(header(5, 5, 1, 1'048'576), 1'048'576),
       DirectRelayFrame{Type::responseBody, 5, 1, Bytes(1'048'576, 'x')}},
      {"1 MiB + 1 body", withPayload(header(5, 5, 1, 1'048'577), 1'048'577), Error(Error::Case::payloadTooLarge)},
      {"1 MiB + 1 on stream 0", withPayload(header(1, 0, 0, 1'048'577), 1'048'577), Error(Error::Case::payloadTooLarge)},
      {"1 MiB + 1 ping", withPayload(header(8, 0, 0, 1'048'577), 1'048'577), Error(Error::Case::payloadTooLarge)},
      {"head on stream 0", withPayload(header(1, 0, 0, 2), 2, ' '), Error(Error::Case::invalidStream)},
      {"empty error on stream 0", header(7, 0, 0, 0), DirectRelayFrame{Type::error, 0, 0, {}}},
      {"ping on stream 7", withPayload(header(8, 7, 3, 4), 4), DirectRelayFrame{Type::ping, 7, 3, Bytes(4, 'x')}},
      {"ping of 125", withPayload(header(8, 0, 0, 125), 125), DirectRelayFrame{Type::ping, 0, 0, Bytes(125, 'x')}},
      {"ping of 126", withPayload(header(8, 0, 0, 126), 126), Error(Error::Case::invalidPing)},
      {"pong of 126", withPayload(header(9, 3, 0, 126), 126), Error(Error::Case::invalidPing)},
      {"empty head", header(4, 3, 0, 0), Error(Error::Case::invalidHead)},
      {"head of 64 KiB + 1", withPayload(header(1, 3, 0, 65'537), 65'537), Error(Error::Case::invalidHead)},
      {"empty body", header(2, 3, 1, 0), Error(Error::Case::emptyBody)},
      {"end with a payload", withPayload(header(6, 3, 1, 1), 1), Error(Error::Case::invalidEnd)},
      {"error of 64 KiB", withPayload(header(7, 3, 0, 65'536), 65'536),
       DirectRelayFrame{Type::error, 3, 0, Bytes(65'536, 'x')}},
      {"error of 64 KiB + 1", withPayload(header(7, 3, 0, 65'537), 65'537), Error(Error::Case::invalidError)},
      {"window 0", withPayload(header(10, 3, 0, 4), 4, 0), Error(Error::Case::invalidWindow)},
      {"window of 3 bytes", withPayload(header(10, 3, 0, 3), 3, 1), Error(Error::Case::invalidWindow)},
      {"window of 5 bytes", withPayload(header(10, 3, 0, 5), 5, 1), Error(Error::Case::invalidWindow)},
      {"window on stream 0", withPayload(header(10, 0, 0, 4), 4, 1), Error(Error::Case::invalidStream)},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.buffer), c.expected) << c.name;
}

TEST(DirectRelayFrame, ErrorCodesAreTheProtocolTexts) {
  EXPECT_STREQ(Error(Error::Case::invalidError).code(), "invalid_err");
  EXPECT_STREQ(Error::unknownType(11).code(), "unknown_type");
  EXPECT_STREQ(Error(Error::Case::payloadTooLarge).what(), "payload_too_large");
  // Equality takes in the offending type number, not just the kind of error.
  EXPECT_NE(Error::unknownType(0), Error::unknownType(11));
}

TEST(DirectRelayFrame, WindowFramesCarryTheirIncrement) {
  const DirectRelayFrame window = DirectRelayFrame::window(9, 1'048'576);
  // 1048576 is 0x00100000, which gives the bytes 00 10 00 00 in big-endian order. Window frames
  // are built with seq 0.
  EXPECT_EQ(window, (DirectRelayFrame{Type::window, 9, 0, Bytes{0x00, 0x10, 0x00, 0x00}}));
  EXPECT_EQ(window.windowIncrement(), 1'048'576u);
  // The increment is read even where validation would refuse it.
  EXPECT_EQ((DirectRelayFrame{Type::window, 9, 0, Bytes(4, 0)}).windowIncrement(), 0u);
  // A payload that is not four bytes long, or a frame of another type, has no increment at all,
  // which differs from an increment of 0.
  EXPECT_EQ((DirectRelayFrame{Type::window, 9, 0, Bytes(3, 1)}).windowIncrement(), std::nullopt);
  EXPECT_EQ((DirectRelayFrame{Type::ping, 9, 0, Bytes(4, 1)}).windowIncrement(), std::nullopt);
}

// Frames built at random, valid and not: a valid one survives encode and decode unchanged, an
// invalid one is refused by encoded() with exactly the error validate() names; encoded in place,
// each gives the same bytes or the same refusal.
TEST(DirectRelayFrame, EncodingRoundTripsAndRefusesWhatValidationRefuses) {
  // A fixed seed gives the same frames on each run, so a failure can be repeated.
  std::mt19937 random(20240501);
  // The sizes lie on and around the limits: 4 bytes for a window, 125 for a ping, 65536 for a head
  // or an error, and 1048576 for a frame's payload.
  const std::size_t sizes[] = {0, 1, 3, 4, 5, 125, 126, 65'536, 65'537, 1'048'576, 1'048'577};
  int valid = 0;
  for (int i = 0; i < 400; ++i) {
    DirectRelayFrame frame;
    // The number runs from 1 to 10, the known types, so the optional holds a value and can be
    // dereferenced.
    frame.type = *directRelayFrameType(static_cast<std::uint8_t>(1 + random() % 10));
    // Stream 0 is chosen about a third of the time; left to chance among 32-bit values it would
    // hardly occur, and its rules would go untested.
    frame.streamID = random() % 3 == 0 ? 0 : random();
    frame.seq = random();
    frame.payload.resize(sizes[random() % std::size(sizes)]);
    for (auto& byte : frame.payload) byte = static_cast<std::uint8_t>(random());
    // validate() decides what to expect, and both encoders must agree with it.
    const auto expectedError = validationError(frame);
    if (expectedError) {
      EXPECT_EQ(encodingError(frame), *expectedError);
      EXPECT_EQ(encodedInPlace(frame), (std::variant<Bytes, Error>(*expectedError)));
    } else {
      ++valid;
      EXPECT_EQ(DirectRelayFrame::decode(frame.encoded()), frame);
      EXPECT_EQ(encodedInPlace(frame), (std::variant<Bytes, Error>(frame.encoded())));
    }
  }
  // Without this floor the test could pass while refusing almost every frame and hardly trying a
  // round trip.
  EXPECT_GT(valid, 50);
}

// Flipped bits, cut or grown buffers and overwritten header fields reach decode(); whatever it
// makes of them, the only failure it may raise is a frame error (the sanitizers watch the rest).
TEST(DirectRelayFrame, MutatedBuffersFailOnlyWithFrameErrors) {
  std::mt19937 random(7);
  const std::vector<Bytes> seeds = {
      DirectRelayFrame{Type::requestHead, 1, 0, bytesOf(R"({"v":1})")}.encoded(),
      DirectRelayFrame{Type::responseBody, 2, 4, Bytes(300, 'b')}.encoded(),
      DirectRelayFrame::window(3, 77).encoded(),
      DirectRelayFrame{Type::ping, 0, 9, Bytes(10, 'p')}.encoded(),
      DirectRelayFrame{Type::error, 0, 0, {}}.encoded(),
  };
  int accepted = 0;
  for (int i = 0; i < 10'000; ++i) {
    // Each round starts from a fresh copy of a valid frame, so changes do not pile up and the
    // buffer is never empty when an index is drawn.
    Bytes buffer = seeds[random() % seeds.size()];
    switch (random() % 4) {
      case 0: buffer[random() % buffer.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
      // The new size lies between 0 and the full length, so the cut may also leave the frame
      // whole.
      case 1: buffer.resize(random() % (buffer.size() + 1)); break;
      case 2: buffer.insert(buffer.end(), random() % 8, static_cast<std::uint8_t>(random())); break;
      default:
        // The overwritten byte lies at offset 4 to 16, in the type, stream, seq or length field
        // behind the magic. The buffer must hold a full header for that index to be valid.
        buffer.resize(std::max<std::size_t>(buffer.size(), DirectRelayFrame::headerBytes));
        buffer[4 + random() % 13] = static_cast<std::uint8_t>(random());
        break;
    }
    try {
      const DirectRelayFrame frame = DirectRelayFrame::decode(buffer);
      // A buffer that decodes must encode to the very same bytes, so decode() may not ignore or
      // repair anything in it.
      EXPECT_EQ(frame.encoded(), buffer);
      ++accepted;
    } catch (const Error&) {
    }
  }
  // At least one buffer must decode, or the comparison above would never have run.
  EXPECT_GT(accepted, 0);
}

TEST(DirectRelayPayloads, RequestHeadLeavesOutAbsentOptionalsAndNeedsItsRequiredKeys) {
  DirectRelayRequestHead head{1, "GET", "/kestrova/v3/hello", "", {{"Content-Type", "application/json"}}, {}, {}};
  const std::string text = textOf(head.encoded());
  EXPECT_EQ(text.find("contentLength"), std::string::npos) << text;
  EXPECT_EQ(text.find("window"), std::string::npos) << text;
  EXPECT_EQ(DirectRelayRequestHead::decode(head.encoded()), head);

  head.contentLength = 12;
  // A window of 0 is a value and must come back as 0, not as an absent field.
  head.window = 0;
  EXPECT_EQ(DirectRelayRequestHead::decode(head.encoded()), head);

  // Each document breaks one thing: a missing query, a header value that is a number, a version
  // given as text, and text that is no JSON.
  const char* refused[] = {
      R"({"v":1,"method":"GET","originPath":"/kestrova/v2/x","headers":{}})",            // no query
      R"({"v":1,"method":"GET","originPath":"/kestrova/v2/x","query":"","headers":{"a":1}})",  // header not text
      R"({"v":"1","method":"GET","originPath":"/kestrova/v2/x","query":"","headers":{}})",
      "not json",
  };
  for (const char* json : refused) EXPECT_THROW(DirectRelayRequestHead::decode(bytesOf(json)), JsonError) << json;
  // Decoding takes version 2 as it stands and skips the unknown key; it does not judge the version
  // number.
  EXPECT_EQ(DirectRelayRequestHead::decode(bytesOf(
                R"({"v":2,"method":"PUT","originPath":"/p","query":"a=1","headers":{},"extra":[1]})")),
            (DirectRelayRequestHead{2, "PUT", "/p", "a=1", {}, {}, {}}));
}

TEST(DirectRelayPayloads, ResponseHeadAndErrorPayloadRoundTrip) {
  const DirectRelayResponseHead head{200, {{"ETag", "\"1\""}}, 42};
  EXPECT_EQ(DirectRelayResponseHead::decode(head.encoded()), head);
  // An absent message leaves no key behind, so the code stands alone in the text.
  EXPECT_EQ(textOf(DirectRelayErrorPayload{"failed", std::nullopt}.encoded()), R"({"code":"failed"})");
  const DirectRelayErrorPayload withMessage{"unreachable", "Could not connect"};
  EXPECT_EQ(DirectRelayErrorPayload::decode(withMessage.encoded()), withMessage);
  // The message is optional but the code is not, so a payload with just a message is refused.
  EXPECT_THROW(DirectRelayErrorPayload::decode(bytesOf(R"({"message":"x"})")), JsonError);
}

}  // namespace direct_relay_frame_test
}  // namespace kestrova
