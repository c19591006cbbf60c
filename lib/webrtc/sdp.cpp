/*
 * Reads and rewrites SDP one line at a time: split_lines turns the text into a vector of lines and
 * remembers its line end, the functions scan or edit that vector, and join writes it back with the
 * same line end. The attribute and payload_value helpers take apart "a=name:value" and "<pt>
 * <rest>" lines for both the rewriters and the readers. check_ice_candidate and candidate_mline
 * stand apart: one checks a remote candidate's text field by field, the other maps a candidate to
 * an m-line index.
 */
#include "webrtc/sdp.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace crv::webrtc {

namespace {

// Lines without their line ends; the text's own line end is kept for writing back.
struct Lines {
  std::vector<std::string> lines;
  // Stays CRLF unless split_lines sees LF with no CRLF anywhere, so text mixing both is written
  // back with CRLF throughout, and empty or single-line text keeps CRLF.
  std::string eol = "\r\n";
};

Lines split_lines(std::string_view sdp) {
  Lines out;
  if (sdp.find("\r\n") == std::string_view::npos && sdp.find('\n') != std::string_view::npos) {
    out.eol = "\n";
  }
  // A final line end leaves nothing behind, so it yields no empty last line; an empty line in the
  // middle is kept.
  while (!sdp.empty()) {
    const auto end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    // CR is stripped from every line whichever line end was chosen, so stored lines never end in
    // CR.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    sdp = sdp.substr(end + 1);
  }
  return out;
}

std::string join(const Lines& lines) {
  std::string out;
  for (const auto& line : lines.lines) {
    out += line;
    out += lines.eol;
  }
  return out;
}

template <typename T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a", "", " 12" and "+12" all fail, and "-1" fails for an
  // unsigned T.
  return ec == std::errc() && end == text.data() + text.size();
}

// "a=name:value" -> value, for the given name.
bool attribute(std::string_view line, std::string_view name, std::string_view& value) {
  if (!line.starts_with("a=")) return false;
  line.remove_prefix(2);
  if (!line.starts_with(name)) return false;
  line.remove_prefix(name.size());
  if (line.empty()) {
    value = line;
    return true;
  }
  // Requiring ':' right after the name keeps a prefix from matching a longer name, so
  // "a=msid-semantic:..." is no msid line.
  if (line[0] != ':') return false;
  value = line.substr(1);
  return true;
}

// "<pt> <rest>" of a per-payload attribute.
bool payload_value(std::string_view value, int& pt, std::string_view& rest) {
  const auto space = value.find(' ');
  // Without a space there is no rest, so "a=fmtp:102" with no parameters is not a per-payload
  // value.
  if (space == std::string_view::npos || !parse_number(value.substr(0, space), pt)) return false;
  rest = value.substr(space + 1);
  return true;
}

}  // namespace

std::string strip_sprop_parameters(std::string_view sdp) {
  Lines lines = split_lines(sdp);
  std::vector<std::string> kept;
  for (auto& line : lines.lines) {
    std::string_view value;
    int pt = 0;
    std::string_view params;
    if (!attribute(line, "fmtp", value) || !payload_value(value, pt, params)) {
      kept.push_back(std::move(line));
      continue;
    }
    std::string rebuilt;
    for (auto param : split(params, ';')) {
      // Only the test trims; kept parameters are written as they were, so "a;sprop-x=1;b" becomes
      // "a;b".
      if (trim(param).starts_with("sprop-")) continue;
      if (!rebuilt.empty()) rebuilt += ';';
      rebuilt += param;
    }
    // The line is rebuilt from the payload type and the kept parameters; when every one was sprop,
    // as in "a=fmtp:112 sprop-stereo=1", no line is kept.
    if (!rebuilt.empty()) kept.push_back("a=fmtp:" + std::to_string(pt) + " " + rebuilt);
  }
  lines.lines = std::move(kept);
  return join(lines);
}

std::string set_track_ids(std::string_view sdp, std::span<const TrackIds> tracks) {
  Lines lines = split_lines(sdp);
  // Media sections as [begin, end) line ranges.
  std::vector<std::pair<std::size_t, std::size_t>> sections;
  for (std::size_t i = 0; i < lines.lines.size(); ++i) {
    // Each m= line opens a section that runs to the next m= line or the end; session lines before
    // the first m= belong to none.
    if (lines.lines[i].starts_with("m=")) {
      if (!sections.empty()) sections.back().second = i;
      sections.emplace_back(i, lines.lines.size());
    }
  }
  // Work backwards so that inserted lines do not move the sections still to do.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    auto [begin, end] = *it;
    const TrackIds* track = nullptr;
    std::size_t first_ssrc = end;
    bool has_msid = false;
    for (std::size_t i = begin; i < end; ++i) {
      std::string_view value;
      if (attribute(lines.lines[i], "msid", value)) has_msid = true;
      if (!attribute(lines.lines[i], "ssrc", value)) continue;
      // Records the earliest a=ssrc line of the section, even one whose number does not parse.
      first_ssrc = std::min(first_ssrc, i);
      std::uint32_t ssrc = 0;
      const auto space = value.find(' ');
      if (!parse_number(value.substr(0, space), ssrc)) continue;
      for (const auto& t : tracks) {
        // If several tracks share a number, or several of the section's SSRCs have tracks, the
        // last match wins.
        if (t.ssrc == ssrc) track = &t;
      }
    }
    if (track == nullptr) continue;
    const std::string ids = track->stream_id + " " + track->track_id;
    const std::string ssrc_prefix = "a=ssrc:" + std::to_string(track->ssrc) + " msid:";
    for (std::size_t i = begin; i < end; ++i) {
      auto& line = lines.lines[i];
      // Only existing "a=ssrc:<ssrc> msid:" lines of the matched SSRC are replaced; cname lines
      // and other SSRCs' lines stay as written.
      if (line.starts_with(ssrc_prefix)) line = ssrc_prefix + ids;
      if (line.starts_with("a=msid:")) line = "a=msid:" + ids;
    }
    // first_ssrc is below end here because a matched track implies an a=ssrc line; in the test
    // offer the new msid line lands just before "a=ssrc:1111 msid:...".
    if (!has_msid) {
      lines.lines.insert(lines.lines.begin() + static_cast<std::ptrdiff_t>(first_ssrc),
                         "a=msid:" + ids);
    }
  }
  return join(lines);
}

std::vector<MediaSection> media_sections(std::string_view sdp) {
  std::vector<MediaSection> out;
  for (const auto& line : split_lines(sdp).lines) {
    std::string_view l = line;
    if (l.starts_with("m=")) {
      MediaSection section;
      // For "m=video 9 UDP/TLS/RTP/SAVPF 102" the fields are kind, port, protocol and formats; the
      // port is skipped and non-numeric formats are dropped.
      const auto fields = split(l.substr(2), ' ');
      if (!fields.empty()) section.kind = fields[0];
      if (fields.size() > 2) section.protocol = fields[2];
      for (std::size_t i = 3; i < fields.size(); ++i) {
        int pt = 0;
        if (parse_number(fields[i], pt)) section.payload_types.push_back(pt);
      }
      out.push_back(std::move(section));
      continue;
    }
    if (out.empty()) continue;
    auto& s = out.back();
    std::string_view value;
    std::string_view rest;
    int pt = 0;
    // The first matching branch wins; repeated rtpmap or fmtp lines for one payload type keep the
    // last value, while rtcp-fb lines accumulate.
    if (attribute(l, "mid", value)) {
      s.mid = value;
    } else if (l == "a=sendrecv" || l == "a=sendonly" || l == "a=recvonly" || l == "a=inactive") {
      s.direction = l.substr(2);
    } else if (attribute(l, "rtpmap", value) && payload_value(value, pt, rest)) {
      s.rtpmap[pt] = rest;
    } else if (attribute(l, "fmtp", value) && payload_value(value, pt, rest)) {
      s.fmtp[pt] = rest;
    } else if (attribute(l, "rtcp-fb", value) && payload_value(value, pt, rest)) {
      s.rtcp_fb[pt].emplace_back(rest);
    } else if (attribute(l, "extmap", value) && payload_value(value, pt, rest)) {
      // The extmap id goes through payload_value, so an id with a direction such as "1/sendonly"
      // does not parse and the line is skipped.
      s.extmaps.emplace_back(pt, rest);
    } else if (attribute(l, "msid", value)) {
      s.msids.emplace_back(value);
    } else if (attribute(l, "ssrc", value)) {
      const auto space = value.find(' ');
      std::uint32_t ssrc = 0;
      if (!parse_number(value.substr(0, space), ssrc)) continue;
      if (std::ranges::find(s.ssrcs, ssrc) == s.ssrcs.end()) s.ssrcs.push_back(ssrc);
      if (space != std::string_view::npos && value.substr(space + 1).starts_with("msid:")) {
        s.ssrc_msids.emplace_back(value.substr(space + 1 + 5));
      }
    }
  }
  return out;
}

std::vector<std::string> session_attributes(std::string_view sdp, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& line : split_lines(sdp).lines) {
    // Only session-level attributes count: the scan ends at the first media section.
    if (line.starts_with("m=")) break;
    std::string_view value;
    if (attribute(line, name, value)) out.emplace_back(value);
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number of at most `digits` digits, no larger than `max`.
bool bounded_number(std::string_view text, std::size_t digits, std::uint64_t min,
                    std::uint64_t max) {
  // The digit check rejects signs and spaces before from_chars runs, and the digit limit keeps the
  // value within 64 bits.
  if (text.empty() || text.size() > digits || !std::ranges::all_of(text, is_digit)) return false;
  std::uint64_t value = 0;
  return parse_number(text, value) && value >= min && value <= max;
}

// RFC 4566's token.
bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // 0x22, the double quote, falls outside the accepted ranges, which is why "u\"dp" is an
    // invalid transport.
    return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2a || u == 0x2b || u == 0x2d ||
           u == 0x2e || is_digit(c) || is_alpha(c) || (u >= 0x5e && u <= 0x7e);
  });
}

// An IPv4 or IPv6 address or a host name (an mDNS name included).
bool is_connection_address(std::string_view text) {
  if (text.empty()) return false;
  // A colon marks IPv6: only hex digits, colons and dots. Otherwise letters, digits, '-' and '.'
  // cover dotted IPv4 and host names such as "e0c3a1b2-1c2d.local"; only the characters are
  // checked.
  if (text.find(':') != std::string_view::npos) {
    return std::ranges::all_of(text, [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
             c == '.';
    });
  }
  return std::ranges::all_of(
      text, [](char c) { return is_digit(c) || is_alpha(c) || c == '-' || c == '.'; });
}

Error candidate_error(std::string_view candidate, std::string_view reason) {
  return Error("invalid ICE candidate \"" + std::string(candidate) + "\": " + std::string(reason));
}

}  // namespace

Result<void> check_ice_candidate(std::string_view candidate) {
  std::string_view rest = candidate;
  if (rest.starts_with("a=")) rest.remove_prefix(2);
  if (!rest.starts_with("candidate:")) {
    return std::unexpected(candidate_error(candidate, "it does not begin with \"candidate:\""));
  }
  rest.remove_prefix(10);
  std::vector<std::string_view> fields;
  // Splitting on single spaces always yields at least one field; doubled or trailing spaces leave
  // empty fields, which are rejected next.
  for (;;) {
    const auto space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  auto bad = [&](std::string_view reason) {
    return std::unexpected(candidate_error(candidate, reason));
  };
  if (std::ranges::any_of(fields, [](std::string_view f) { return f.empty(); })) {
    return bad("fields are separated by one space");
  }
  // Eight fields are mandatory: foundation, component id, transport, priority, address, port,
  // "typ" and the type.
  if (fields.size() < 8) return bad("it lacks fields");
  const std::string_view foundation = fields[0];
  if (foundation.size() > 32 || !std::ranges::all_of(foundation, [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '/';
      })) {
    return bad("invalid foundation");
  }
  if (!bounded_number(fields[1], 3, 1, 256)) return bad("invalid component id");
  if (!is_token(fields[2])) return bad("invalid transport");
  if (!bounded_number(fields[3], 10, 1, 0xffff'ffffu)) return bad("invalid priority");
  if (!is_connection_address(fields[4])) return bad("invalid address");
  if (!bounded_number(fields[5], 5, 0, 65535)) return bad("invalid port");
  if (fields[6] != "typ" || !is_token(fields[7])) return bad("invalid candidate type");
  std::size_t at = 8;
  // raddr and rport are optional but are read only in this order; an rport before raddr leaves
  // raddr to be read as an extension name.
  if (at < fields.size() && fields[at] == "raddr") {
    if (at + 1 >= fields.size() || !is_connection_address(fields[at + 1])) {
      return bad("invalid related address");
    }
    at += 2;
  }
  if (at < fields.size() && fields[at] == "rport") {
    if (at + 1 >= fields.size() || !bounded_number(fields[at + 1], 5, 0, 65535)) {
      return bad("invalid related port");
    }
    at += 2;
  }
  // Extensions come as name and value pairs of bytes other than CR, LF and NUL.
  if ((fields.size() - at) % 2 != 0) return bad("an extension lacks its value");
  for (; at < fields.size(); ++at) {
    // The explicit length 3 keeps the NUL in the set; a plain "\r\n\0" would stop at the NUL.
    if (fields[at].find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return bad("a line break or NUL in an extension");
    }
  }
  return {};
}

Result<std::uint16_t> candidate_mline(std::optional<std::uint16_t> sdp_mline_index,
                                      const std::optional<std::string>& sdp_mid,
                                      std::span<const std::string> mids) {
  if (sdp_mline_index) {
    // The index wins even when a mid is given, but it must name one of the local sections.
    if (*sdp_mline_index >= mids.size()) {
      return fail("the candidate's m-line index " + std::to_string(*sdp_mline_index) +
                  " names no media section");
    }
    return *sdp_mline_index;
  }
  if (!sdp_mid) return fail("the candidate names neither an m-line index nor a mid");
  const auto found = std::ranges::find(mids, *sdp_mid);
  if (found == mids.end()) return fail("no media section has the mid \"" + *sdp_mid + "\"");
  return static_cast<std::uint16_t>(found - mids.begin());
}

}  // namespace crv::webrtc
