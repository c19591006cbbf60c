// RTCP compound packets (RFC 3550, RFC 4585, RFC 5104): splitting a compound into its packets and
// reading the few kinds the application acts on. Pure functions over bytes; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace crv::webrtc::rtcp {

inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSourceDescription = 202;
inline constexpr std::uint8_t kBye = 203;
inline constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB

inline constexpr std::uint8_t kFmtGenericNack = 1;   // RTPFB
inline constexpr std::uint8_t kFmtTransportCc = 15;  // RTPFB
inline constexpr std::uint8_t kFmtPli = 1;           // PSFB
inline constexpr std::uint8_t kFmtFir = 4;           // PSFB
inline constexpr std::uint8_t kFmtAfb = 15;          // PSFB (REMB)

// One packet of a compound, header included.
struct PacketView {
  std::uint8_t type = 0;
  std::uint8_t count = 0;  // report count, or FMT for feedback packets
  std::span<const std::uint8_t> bytes;
};

// The packets of a compound in order; nullopt when any header is malformed (wrong version,
// length beyond the end, trailing bytes too short for a header). An empty input is no compound.
std::optional<std::vector<PacketView>> split_compound(std::span<const std::uint8_t> compound);

struct PictureLossIndication {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

struct FullIntraRequest {
  std::uint32_t sender_ssrc = 0;
  std::vector<std::uint32_t> ssrcs;  // one per FCI entry
  bool operator==(const FullIntraRequest&) const = default;
};

struct ReceptionReport {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;  // of 256
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  bool operator==(const ReceptionReport&) const = default;
};

struct ReceiverReport {
  std::uint32_t sender_ssrc = 0;
  std::vector<ReceptionReport> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// The feedback that reaches the application's RTCP readers.
using Feedback = std::variant<PictureLossIndication, FullIntraRequest, ReceiverReport>;

// A PLI, a FIR, or a receiver report with at least one report block; nullopt for any other
// packet and for one too short for what its header announces.
std::optional<Feedback> parse_feedback(const PacketView& packet);

// The media SSRCs a feedback packet is about.
std::vector<std::uint32_t> destination_ssrcs(const Feedback& feedback);

// Generic NACK (RFC 4585 6.2.1): the sequence numbers reported lost for one media SSRC.
struct GenericNack {
  std::uint32_t sender_ssrc = 0;
  std::uint32_t media_ssrc = 0;
  std::vector<std::uint16_t> lost;
  bool operator==(const GenericNack&) const = default;
};
std::optional<GenericNack> parse_generic_nack(const PacketView& packet);

// Builders, for the stack's own feedback and for tests. `body` follows the 4-byte header and
// must be a whole number of 32-bit words.
std::vector<std::uint8_t> build_packet(std::uint8_t type, std::uint8_t count,
                                       std::span<const std::uint8_t> body);
std::vector<std::uint8_t> build_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc);
std::vector<std::uint8_t> build_fir(std::uint32_t sender_ssrc,
                                    std::span<const std::uint32_t> ssrcs);
std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc,
                                                std::span<const ReceptionReport> reports);
std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc);
std::vector<std::uint8_t> build_generic_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                             std::span<const std::uint16_t> lost);
// A compound of the given packets, in order.
std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> packets);

}  // namespace crv::webrtc::rtcp
