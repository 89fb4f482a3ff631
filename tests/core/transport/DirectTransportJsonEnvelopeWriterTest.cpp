#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/transport/DirectTransportCrypto.h"
#include "core/transport/DirectTransportJsonEnvelopeWriter.h"

namespace kestrova {
namespace direct_transport_json_envelope_writer_test {

DirectTransportSealedMessage message(std::string path, std::size_t boxBytes) {
  Bytes box(boxBytes);
  for (std::size_t index = 0; index < box.size(); ++index) box[index] = static_cast<std::uint8_t>(index * 7 + 3);
  return DirectTransportSealedMessage("P256-HKDF-SHA256-AES-GCM-256", DirectTransportSessionID("session \"1\""),
                                      DeviceID("phone/1"), DeviceID("mac\n2"),
                                      DirectTransportMessageContext("put", std::move(path), "application/octet-stream", 42),
                                      Bytes(64, 0x11), Bytes(16, 0x22), std::move(box));
}

// The writer's bytes are the envelope codec's, for every shape of envelope, into a buffer that held
// a longer one before.
TEST(DirectTransportJsonEnvelopeWriter, WritesExactlyTheCodecsJSONForm) {
  std::vector<DirectTransportSealedMessage> messages;
  for (const std::size_t boxBytes : {1u, 2u, 3u, 17u, 4096u + 28u}) messages.push_back(message("/kestrova/v1/a", boxBytes));
  auto versioned = message("/kestrova/v3/upload-chunk?x=é", 100);
  versioned.envelopeVersion = 2;
  messages.push_back(versioned);
  auto signedOne = versioned;
  signedOne.macSignature = Bytes(71, 0x5a);
  signedOne.macIdentityKeyID = "key \\ id";
  messages.push_back(signedOne);
  auto keyOnly = message("/", 5);
  keyOnly.macIdentityKeyID = "k";
  messages.push_back(keyOnly);

  Bytes reused(100000, 'x');
  for (const auto& each : messages) {
    DirectTransportJsonEnvelopeWriter::write(each, reused);
    EXPECT_EQ(textOf(reused), textOf(DirectTransportCrypto::encodeEnvelope(each))) << each.context.path;
  }
}

// A box given in parts is written as the whole box, wherever the parts break it.
TEST(DirectTransportJsonEnvelopeWriter, WritesABoxInPartsAsTheWholeBox) {
  const std::vector<std::vector<std::size_t>> cuts = {
      {3}, {1}, {12, 0, 16}, {12, 4097, 16}, {12, 4098, 16}, {1, 1, 1, 1, 1}, {2, 2, 2}, {0, 5, 0}, {12, 1, 1}};
  Bytes reused(100000, 'x');
  for (const auto& sizes : cuts) {
    std::size_t total = 0;
    for (const auto size : sizes) total += size;
    const auto whole = message("/kestrova/v1/a", total);
    std::vector<ByteView> parts;
    std::size_t at = 0;
    for (const auto size : sizes) {
      parts.push_back(ByteView(whole.combinedSealedBox).subspan(at, size));
      at += size;
    }
    auto withoutBox = whole;
    withoutBox.combinedSealedBox.assign(3, 0xff);  // never read
    DirectTransportJsonEnvelopeWriter::write(withoutBox, parts, reused);
    EXPECT_EQ(textOf(reused), textOf(DirectTransportCrypto::encodeEnvelope(whole))) << total << " bytes";
  }
}

// A box whose ciphertext lies inside the buffer: the buffer ends up holding the codec's form of the
// whole box, for every remainder of the ciphertext's length by three, wherever the ciphertext was
// placed (at its offset, further back, nearer the front than the text allows, under a head longer
// than the room the offset leaves), and with or without the fields after the box.
TEST(DirectTransportJsonEnvelopeWriter, WritesOverACiphertextInsideItsBuffer) {
  using Writer = DirectTransportJsonEnvelopeWriter;
  const std::string longPath = "/kestrova/v1/" + std::string(Writer::headRoom, 'p');
  struct Case { std::size_t ciphertext; std::string path; std::ptrdiff_t shift; bool tailFields; };
  std::vector<Case> cases;
  for (const std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 95u, 96u, 97u, 65536u, 65537u, 65538u, 300'001u}) {
    for (const std::ptrdiff_t shift : {0, 1, 4096, -64}) cases.push_back({size, "/kestrova/v1/a", shift, size % 2 == 0});
    cases.push_back({size, longPath, 0, true});
  }
  cases.push_back({65537, "/kestrova/v1/a", -65537, false});  // at the very front
  for (const auto& c : cases) {
    const auto whole = message(c.path, 12 + c.ciphertext + 16);
    auto withoutBox = whole;
    if (c.tailFields) {
      withoutBox.envelopeVersion = 2;
      withoutBox.macSignature = Bytes(71, 0x5a);
      withoutBox.macIdentityKeyID = "key";
    }
    auto expected = withoutBox;
    expected.combinedSealedBox = whole.combinedSealedBox;
    withoutBox.combinedSealedBox.assign(3, 0xff);  // never read
    const ByteView box(whole.combinedSealedBox);
    const std::ptrdiff_t placed = static_cast<std::ptrdiff_t>(Writer::ciphertextOffsetFor(c.ciphertext)) + c.shift;
    const auto at = static_cast<std::size_t>(std::max<std::ptrdiff_t>(placed, 0));
    Bytes buffer(at + c.ciphertext, 'x');
    std::copy_n(box.begin() + 12, c.ciphertext, buffer.begin() + static_cast<std::ptrdiff_t>(at));
    Writer::writeOverCiphertext(withoutBox, box.first(12), box.last(16), at, c.ciphertext, buffer);
    EXPECT_EQ(textOf(buffer), textOf(DirectTransportCrypto::encodeEnvelope(expected)))
        << c.ciphertext << " bytes at " << at << ", path of " << c.path.size();
  }
}

}  // namespace direct_transport_json_envelope_writer_test
}  // namespace kestrova
