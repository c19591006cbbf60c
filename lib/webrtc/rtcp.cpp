/*
 * Splits compound RTCP into packets, parses receiver reports, PLI, FIR and generic NACK, and
 * builds those kinds plus sender reports. split_compound yields views into the caller's buffer,
 * and the parse functions read them through body_of with the padding removed. The builders write
 * big-endian words and wrap them with build_packet, and concat joins the packets into a compound.
 */
#include "webrtc/rtcp.h"

#include <cassert>

namespace crv::webrtc::rtcp {

namespace {

constexpr std::size_t kHeader = 4;

// Big-endian reads with no bounds check; callers size-check the span first.
std::uint32_t read32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Bytes after the header, without trailing padding.
std::span<const std::uint8_t> body_of(const PacketView& packet) {
  auto body = packet.bytes.subspan(kHeader);
  // With the padding bit set, the last byte counts the padding bytes. A count larger than the body
  // leaves the body empty.
  if ((packet.bytes[0] & 0x20) != 0 && !body.empty()) {
    const std::size_t pad = body.back();
    body = pad <= body.size() ? body.first(body.size() - pad) : body.first(0);
  }
  return body;
}

}  // namespace

std::optional<std::vector<PacketView>> split_compound(std::span<const std::uint8_t> compound) {
  if (compound.empty()) return std::nullopt;
  std::vector<PacketView> packets;
  while (!compound.empty()) {
    if (compound.size() < kHeader) return std::nullopt;
    // The top two bits must be RTCP version 2, or the whole compound is refused.
    if ((compound[0] >> 6) != 2) return std::nullopt;
    // The length field counts 32-bit words minus one: a value of 1 gives an 8-byte packet.
    const std::size_t length = (std::size_t{read16(compound, 2)} + 1) * 4;
    if (length > compound.size()) return std::nullopt;
    // The low five bits are the report count or, for feedback, the format. The views point into
    // the caller's buffer, which must outlive them.
    packets.push_back({.type = compound[1],
                       .count = static_cast<std::uint8_t>(compound[0] & 0x1f),
                       .bytes = compound.first(length)});
    compound = compound.subspan(length);
  }
  return packets;
}

std::optional<Feedback> parse_feedback(const PacketView& packet) {
  const auto body = body_of(packet);
  if (packet.type == kReceiverReport) {
    // Each report block is 24 bytes after the 4-byte sender SSRC, so a count of 2 needs 52 bytes.
    // A report without blocks is refused.
    if (packet.count == 0 || body.size() < 4 + std::size_t{packet.count} * 24) return std::nullopt;
    ReceiverReport rr{.sender_ssrc = read32(body, 0), .reports = {}};
    for (std::size_t i = 0; i < packet.count; ++i) {
      const std::size_t at = 4 + i * 24;
      // Fraction lost is byte 4 of the block. The cumulative loss in bytes 5 to 7 and the last-SR
      // fields are not read.
      rr.reports.push_back({.ssrc = read32(body, at),
                            .fraction_lost = body[at + 4],
                            .highest_sequence = read32(body, at + 8),
                            .jitter = read32(body, at + 12)});
    }
    return rr;
  }
  // Both feedback formats begin with a sender and a media SSRC, 8 bytes.
  if (packet.type != kPayloadFeedback || body.size() < 8) return std::nullopt;
  if (packet.count == kFmtPli) {
    return PictureLossIndication{.sender_ssrc = read32(body, 0), .media_ssrc = read32(body, 4)};
  }
  if (packet.count == kFmtFir) {
    const auto fci = body.subspan(8);
    // FIR entries are 8 bytes each, an SSRC and a sequence word; only the SSRCs are kept.
    if (fci.empty() || fci.size() % 8 != 0) return std::nullopt;
    FullIntraRequest fir{.sender_ssrc = read32(body, 0), .ssrcs = {}};
    for (std::size_t at = 0; at < fci.size(); at += 8) fir.ssrcs.push_back(read32(fci, at));
    return fir;
  }
  return std::nullopt;
}

std::vector<std::uint32_t> destination_ssrcs(const Feedback& feedback) {
  struct Visitor {
    std::vector<std::uint32_t> operator()(const PictureLossIndication& p) const {
      return {p.media_ssrc};
    }
    std::vector<std::uint32_t> operator()(const FullIntraRequest& f) const { return f.ssrcs; }
    std::vector<std::uint32_t> operator()(const ReceiverReport& r) const {
      std::vector<std::uint32_t> out;
      for (const auto& block : r.reports) out.push_back(block.ssrc);
      return out;
    }
  };
  return std::visit(Visitor{}, feedback);
}

std::optional<GenericNack> parse_generic_nack(const PacketView& packet) {
  if (packet.type != kTransportFeedback || packet.count != kFmtGenericNack) return std::nullopt;
  const auto body = body_of(packet);
  // After the two SSRCs, the body must hold whole 4-byte items, at least one.
  if (body.size() < 12 || (body.size() - 8) % 4 != 0) return std::nullopt;
  GenericNack nack{.sender_ssrc = read32(body, 0), .media_ssrc = read32(body, 4), .lost = {}};
  for (std::size_t at = 8; at < body.size(); at += 4) {
    const std::uint16_t pid = read16(body, at);
    const std::uint16_t blp = read16(body, at + 2);
    nack.lost.push_back(pid);
    // Bit i of the mask marks pid + i + 1 as lost. pid 100 with mask 0x0005 yields 100, 101 and
    // 103, wrapping past 65535.
    for (int bit = 0; bit < 16; ++bit) {
      if ((blp >> bit) & 1) nack.lost.push_back(static_cast<std::uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

std::vector<std::uint8_t> build_packet(std::uint8_t type, std::uint8_t count,
                                       std::span<const std::uint8_t> body) {
  // Callers must pass whole words and a count that fits the five-bit field.
  assert(body.size() % 4 == 0 && count < 32);
  std::vector<std::uint8_t> out;
  out.reserve(kHeader + body.size());
  // 0x80 is version 2 with no padding; count fills the low five bits.
  out.push_back(static_cast<std::uint8_t>(0x80 | count));
  out.push_back(type);
  // The body excludes the header, so its word count equals the total word count minus one.
  put16(out, static_cast<std::uint16_t>(body.size() / 4));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> build_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  std::vector<std::uint8_t> body;
  put32(body, sender_ssrc);
  put32(body, media_ssrc);
  return build_packet(kPayloadFeedback, kFmtPli, body);
}

std::vector<std::uint8_t> build_fir(std::uint32_t sender_ssrc,
                                    std::span<const std::uint32_t> ssrcs) {
  std::vector<std::uint8_t> body;
  put32(body, sender_ssrc);
  put32(body, 0);
  std::uint8_t seq = 0;
  for (auto ssrc : ssrcs) {
    put32(body, ssrc);
    // Sequence numbers start at 0 on each call and sit in the entry's top byte.
    put32(body, std::uint32_t{seq++} << 24);
  }
  return build_packet(kPayloadFeedback, kFmtFir, body);
}

std::vector<std::uint8_t> build_receiver_report(std::uint32_t sender_ssrc,
                                                std::span<const ReceptionReport> reports) {
  std::vector<std::uint8_t> body;
  put32(body, sender_ssrc);
  for (const auto& r : reports) {
    put32(body, r.ssrc);
    put32(body, std::uint32_t{r.fraction_lost} << 24);
    put32(body, r.highest_sequence);
    put32(body, r.jitter);
    put32(body, 0);  // last SR
    put32(body, 0);  // delay since last SR
  }
  return build_packet(kReceiverReport, static_cast<std::uint8_t>(reports.size()), body);
}

std::vector<std::uint8_t> build_sender_report(std::uint32_t ssrc) {
  std::vector<std::uint8_t> body;
  put32(body, ssrc);
  for (int i = 0; i < 5; ++i) put32(body, 0);  // NTP (2 words), RTP time, packets, octets
  return build_packet(kSenderReport, 0, body);
}

std::vector<std::uint8_t> build_generic_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                             std::span<const std::uint16_t> lost) {
  std::vector<std::uint8_t> body;
  put32(body, sender_ssrc);
  put32(body, media_ssrc);
  // Lost numbers are grouped greedily in input order: {100, 101, 103, 120} gives (100, 0x0005) and
  // (120, 0). A new item starts at a duplicate, at a number before the current pid, or at one more
  // than 16 past it, since the wrapped distance is then 0 or above 16.
  std::size_t i = 0;
  while (i < lost.size()) {
    const std::uint16_t pid = lost[i++];
    std::uint16_t blp = 0;
    while (i < lost.size()) {
      const auto distance = static_cast<std::uint16_t>(lost[i] - pid);
      if (distance == 0 || distance > 16) break;
      blp = static_cast<std::uint16_t>(blp | (1u << (distance - 1)));
      ++i;
    }
    put16(body, pid);
    put16(body, blp);
  }
  return build_packet(kTransportFeedback, kFmtGenericNack, body);
}

// Packets are copied back to back with no checks, producing a compound that split_compound can
// take apart.
std::vector<std::uint8_t> concat(std::initializer_list<std::span<const std::uint8_t>> packets) {
  std::vector<std::uint8_t> out;
  for (auto p : packets) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace crv::webrtc::rtcp
