#pragma once
// The receiver window's web page, built at compile time and stored brotli-compressed in the
// executable. Each asset is found by its path below the page's origin ("/index.html",
// "/assets/index-<hash>.js", ...). The table is constant data: any thread may read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace crv {

struct EmbeddedAsset {
  std::string_view path;
  std::string_view content_type;
  std::span<const std::uint8_t> brotli;  // the whole file as one brotli stream
  std::size_t size;                      // the file's size before compression
};

// The asset served at `path`, or nothing. The path is matched exactly (no query, no
// normalisation): the caller strips what precedes the page's root.
std::optional<EmbeddedAsset> find_embedded_asset(std::string_view path);

// Every asset, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The asset's file as the web build wrote it: its brotli stream decoded. nullopt when the stream
// is broken or does not hold exactly the recorded size.
std::optional<std::string> decode_embedded_asset(const EmbeddedAsset& asset);

}  // namespace crv
