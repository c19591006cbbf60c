// `DataMessage`: the one protobuf message of both data channels ("control" and "input"), with
// every body it can carry, and its writer and reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "crv-proto/message.h"

namespace crv::proto {

// Field 10 of the body oneof. A coordinate of 0 is left out, and the others go out as varints:
// PointerMove{100, 65535} encodes as 52 06 08 64 10 FF FF 03, and FF FF 03 is 127 + 127*128 +
// 3*16384 = 65535.
struct PointerMove {
  std::uint32_t x = 0;  // 0..65535 over the streamed monitor
  std::uint32_t y = 0;
  bool operator==(const PointerMove&) const = default;
};

// Field 11. A negative delta is sign-extended to 64 bits on the wire, so -1 takes ten varint bytes
// (nine FF, then 01). On decode, a varint wider than 32 bits keeps only its low 32 bits.
struct Scroll {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const Scroll&) const = default;
};

// Field 20. button is an int32 and down a bool, and on decode any non-zero varint counts as true.
struct PointerButton {
  std::int32_t button = 0;  // 1 left, 2 right, 3 middle, 4 X1, 5 X2
  bool down = false;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool operator==(const PointerButton&) const = default;
};

// Field 21. A body holding only down=true is AA 01 02 10 01, because scancode 0 and extended false
// are left out.
struct Key {
  std::uint32_t scancode = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const Key&) const = default;
};

// Field 22. Decoding refuses text that is not UTF-8, such as C3 28, and the error path names
// TextInput.text.
struct TextInput {
  std::string text;
  bool operator==(const TextInput&) const = default;
};

// Field 23, under the same UTF-8 rule as TextInput.
struct ClipboardData {
  std::string text;
  bool operator==(const ClipboardData&) const = default;
};

// Field 24. SelectMonitor{0} still sends the body, as an empty one (C2 01 00), because the oneof
// member is set even when all its fields are default.
struct SelectMonitor {
  std::uint32_t id = 0;
  bool operator==(const SelectMonitor&) const = default;
};

// Travels only as an element of MonitorList, never as a body by itself. Unknown fields inside it
// are skipped on decode.
struct Monitor {
  std::uint32_t id = 0;  // capture index over all adapters and outputs
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Written as fixed32 (key 3D) in four little-endian bytes, so 1.0f is 00 00 80 3F. A varint in
  // this field is refused.
  float scale = 0.0f;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// Field 25. When two MonitorList bodies arrive in one message, their monitors are appended in
// arrival order, and a later active_id replaces the earlier one.
struct MonitorList {
  std::vector<Monitor> monitors;
  std::uint32_t active_id = 0;
  bool operator==(const MonitorList&) const = default;
};

// Field 26. id is a varint, so all 64 bits fit (~0 takes ten bytes), and an id sent as fixed64 is
// refused. rgba is length-delimited, and a declared length past the end of the input fails with
// buffer underflow.
struct CursorShape {
  std::uint64_t id = 0;  // identity of the image; equal ids mean equal images within a session
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  Bytes rgba;  // width x height RGBA pixels; empty when this id was sent before
  bool operator==(const CursorShape&) const = default;
};

// Field 27. visible=false is left out, like any default.
struct CursorPosition {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  bool visible = false;
  bool operator==(const CursorPosition&) const = default;
};

// Field 28. A field equal to its default is not written, so StreamSettings{30, 0, 0.5f} carries no
// max_bitrate_kbps.
struct StreamSettings {
  std::uint32_t max_fps = 0;
  std::uint32_t max_bitrate_kbps = 0;
  // A float is left out only when its bits are all zero. 0.0f is omitted, but -0.0f is written as
  // 1D 00 00 00 80.
  float scale = 0.0f;
  bool operator==(const StreamSettings&) const = default;
};

struct AudioToggle {
  bool enabled = false;
  bool operator==(const AudioToggle&) const = default;
};

// Field 30. t is an int64, so a negative value takes ten varint bytes.
struct Ping {
  std::int64_t t = 0;
  bool operator==(const Ping&) const = default;
};

// Field 31, laid out like Ping.
struct Pong {
  std::int64_t t = 0;
  bool operator==(const Pong&) const = default;
};

// Field 32, the first body whose key needs two bytes (82 02).
struct Stats {
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t encode_ms = 0;
  std::uint32_t capture_ms = 0;
  bool operator==(const Stats&) const = default;
};

// Field 33. kind is an int32, so a wider varint keeps its low 32 bits: 82 80 80 80 10 reads as 2.
struct SpecialAction {
  std::int32_t kind = 0;  // 1 Ctrl+Alt+Del, 2 lock the workstation
  bool operator==(const SpecialAction&) const = default;
};

// Field 34. With no fields it encodes as the empty body 92 02 00, and anything found inside it on
// decode is skipped.
struct RefreshRequest {
  bool operator==(const RefreshRequest&) const = default;
};

// The oneof `body`, alternatives in declaration order; monostate is "no body".
using DataBody =
    std::variant<std::monostate, PointerMove, Scroll, PointerButton, Key, TextInput, ClipboardData,
                 SelectMonitor, MonitorList, CursorShape, CursorPosition, StreamSettings,
                 AudioToggle, Ping, Pong, Stats, SpecialAction, RefreshRequest>;

// When the same body field arrives twice, the two are merged. A different body field replaces the
// current body and starts it from defaults. An empty input decodes to seq 0 with no body.
struct DataMessage {
  std::uint32_t seq = 0;  // the agent writes 0 and ignores what it receives
  DataBody body;
  bool operator==(const DataMessage&) const = default;
};

// The protobuf encoding, in a buffer of exactly its size. Never fails.
Bytes encode_data_message(const DataMessage& message);

// The whole payload of one data-channel message (text and binary alike).
DecodeResult<DataMessage> decode_data_message(std::span<const std::uint8_t> payload);
// Decodes the bytes of a text payload the same way as the span overload.
DecodeResult<DataMessage> decode_data_message(std::string_view payload);

// Each MessageTraits specialization gives the message name and its fields as (number, name,
// member). The name leads decode error paths such as "PointerMove.x: DataMessage.body: ...".
// Renumbering a field changes the bytes every peer reads.
template <>
struct MessageTraits<PointerMove> {
  static constexpr const char* name = "PointerMove";
  static constexpr auto fields =
      std::tuple(field(1, "x", &PointerMove::x), field(2, "y", &PointerMove::y));
};
template <>
struct MessageTraits<Scroll> {
  static constexpr const char* name = "Scroll";
  static constexpr auto fields =
      std::tuple(field(1, "dx", &Scroll::dx), field(2, "dy", &Scroll::dy));
};
template <>
struct MessageTraits<PointerButton> {
  static constexpr const char* name = "PointerButton";
  static constexpr auto fields =
      std::tuple(field(1, "button", &PointerButton::button), field(2, "down", &PointerButton::down),
                 field(3, "x", &PointerButton::x), field(4, "y", &PointerButton::y));
};
template <>
struct MessageTraits<Key> {
  static constexpr const char* name = "Key";
  static constexpr auto fields =
      std::tuple(field(1, "scancode", &Key::scancode), field(2, "extended", &Key::extended),
                 field(3, "down", &Key::down));
};
template <>
struct MessageTraits<TextInput> {
  static constexpr const char* name = "TextInput";
  static constexpr auto fields = std::tuple(field(1, "text", &TextInput::text));
};
template <>
struct MessageTraits<ClipboardData> {
  static constexpr const char* name = "ClipboardData";
  static constexpr auto fields = std::tuple(field(1, "text", &ClipboardData::text));
};
template <>
struct MessageTraits<SelectMonitor> {
  static constexpr const char* name = "SelectMonitor";
  static constexpr auto fields = std::tuple(field(1, "id", &SelectMonitor::id));
};
template <>
struct MessageTraits<Monitor> {
  static constexpr const char* name = "Monitor";
  // Fields equal to their default are omitted, so Monitor{.id = 1, .name = "B", .x = -1, .width =
  // 2, .primary = true} writes only fields 1, 2, 3, 5 and 8.
  static constexpr auto fields =
      std::tuple(field(1, "id", &Monitor::id), field(2, "name", &Monitor::name),
                 field(3, "x", &Monitor::x), field(4, "y", &Monitor::y),
                 field(5, "width", &Monitor::width), field(6, "height", &Monitor::height),
                 field(7, "scale", &Monitor::scale), field(8, "primary", &Monitor::primary));
};
template <>
struct MessageTraits<MonitorList> {
  static constexpr const char* name = "MonitorList";
  // Each element of monitors is written as its own field-1 entry holding a nested Monitor. On
  // decode, every such entry adds one element.
  static constexpr auto fields = std::tuple(field(1, "monitors", &MonitorList::monitors),
                                            field(2, "active_id", &MonitorList::active_id));
};
template <>
struct MessageTraits<CursorShape> {
  static constexpr const char* name = "CursorShape";
  static constexpr auto fields =
      std::tuple(field(1, "id", &CursorShape::id), field(2, "width", &CursorShape::width),
                 field(3, "height", &CursorShape::height), field(4, "hot_x", &CursorShape::hot_x),
                 field(5, "hot_y", &CursorShape::hot_y), field(6, "rgba", &CursorShape::rgba));
};
template <>
struct MessageTraits<CursorPosition> {
  static constexpr const char* name = "CursorPosition";
  static constexpr auto fields =
      std::tuple(field(1, "x", &CursorPosition::x), field(2, "y", &CursorPosition::y),
                 field(3, "visible", &CursorPosition::visible));
};
template <>
struct MessageTraits<StreamSettings> {
  static constexpr const char* name = "StreamSettings";
  static constexpr auto fields =
      std::tuple(field(1, "max_fps", &StreamSettings::max_fps),
                 field(2, "max_bitrate_kbps", &StreamSettings::max_bitrate_kbps),
                 field(3, "scale", &StreamSettings::scale));
};
template <>
struct MessageTraits<AudioToggle> {
  static constexpr const char* name = "AudioToggle";
  static constexpr auto fields = std::tuple(field(1, "enabled", &AudioToggle::enabled));
};
template <>
struct MessageTraits<Ping> {
  static constexpr const char* name = "Ping";
  static constexpr auto fields = std::tuple(field(1, "t", &Ping::t));
};
template <>
struct MessageTraits<Pong> {
  static constexpr const char* name = "Pong";
  static constexpr auto fields = std::tuple(field(1, "t", &Pong::t));
};
template <>
struct MessageTraits<Stats> {
  static constexpr const char* name = "Stats";
  static constexpr auto fields = std::tuple(
      field(1, "fps", &Stats::fps), field(2, "bitrate_kbps", &Stats::bitrate_kbps),
      field(3, "encode_ms", &Stats::encode_ms), field(4, "capture_ms", &Stats::capture_ms));
};
template <>
struct MessageTraits<SpecialAction> {
  static constexpr const char* name = "SpecialAction";
  static constexpr auto fields = std::tuple(field(1, "kind", &SpecialAction::kind));
};
template <>
struct MessageTraits<RefreshRequest> {
  static constexpr const char* name = "RefreshRequest";
  static constexpr auto fields = std::tuple();
};
template <>
struct MessageTraits<DataMessage> {
  static constexpr const char* name = "DataMessage";
  // The numbers pair with DataBody's alternatives after monostate, in order: PointerMove is 10
  // (key 52 = 10<<3 | 2), Scroll is 11, and PointerButton 20 through RefreshRequest 34 follow.
  // Reordering either list changes the wire format. A body sent with any wire type but
  // length-delimited fails with "DataMessage.body: invalid wire type".
  static constexpr auto fields =
      std::tuple(field(1, "seq", &DataMessage::seq),
                 oneof("body", &DataMessage::body,
                       {10, 11, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34}));
};

}  // namespace crv::proto
