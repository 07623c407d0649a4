/*
 * Builds WebSocket traffic by hand for tests that feed bytes straight to a WebSocket reader.
 * ws_frame lays out one RFC 6455 frame: the header byte, the length in the chosen form, an
 * optional mask key and the payload, masked or not. ws_text wraps it for a single final text
 * frame, and ws_upgrade_answer gives a fixed 101 reply to send before any frames.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovrel::testing {

// Raw RFC 6455 frames and a server's upgrade answer, for feeding byte-level WebSocket consumers.
enum class WsOpcode : std::uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };
// Shortest uses the smallest length form that fits the payload, Sixteen forces at least the 16-bit
// form, and SixtyFour always uses the 64-bit form. A Sixteen request for 65536 bytes or more still
// gets the 64-bit form, since 16 bits cannot hold that size.
enum class WsLength { Shortest, Sixteen, SixtyFour };

inline std::string ws_frame(WsOpcode opcode, bool fin, std::string_view payload,
                            std::optional<std::array<unsigned char, 4>> mask = std::nullopt,
                            WsLength length = WsLength::Shortest) {
  std::string out;
  // The first byte holds FIN in its top bit and the opcode in its low four bits; the reserved bits
  // stay zero.
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode)));
  const unsigned char mask_bit = mask ? 0x80 : 0;
  const std::uint64_t size = payload.size();
  // Example: a 200-byte payload with Shortest is too long for the 7-bit form, so the next branch
  // writes 126 and then 0x00 0xC8. A 10-byte payload gives the single byte 10, or 0x8A when
  // masked.
  if (length == WsLength::Shortest && size < 126) {
    out.push_back(static_cast<char>(mask_bit | size));
  } else if (length != WsLength::SixtyFour && size < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // Eight bytes, most significant first, as the 127 marker requires.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  }
  // The 4-byte key follows the length, and payload byte i is XORed with key byte i % 4. An
  // unmasked frame carries the payload as it is.
  if (mask) {
    out.append(reinterpret_cast<const char*>(mask->data()), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      out.push_back(static_cast<char>(static_cast<unsigned char>(payload[i]) ^ (*mask)[i % 4]));
    }
  } else {
    out.append(payload);
  }
  return out;
}

inline std::string ws_text(std::string_view payload) { return ws_frame(WsOpcode::Text, true, payload); }

// The reply takes no request, so its accept value is the same whatever key the client sent.
inline std::string ws_upgrade_answer() {
  return "HTTP/1.1 101 Switching Protocols\r\n"
         "Upgrade: websocket\r\n"
         "Connection: Upgrade\r\n"
         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
         "\r\n";
}

}  // namespace ovrel::testing
