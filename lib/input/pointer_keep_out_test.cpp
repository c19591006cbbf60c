#include "input/pointer_keep_out.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace crv::input {
namespace {

using capture::MonitorRect;
using ipc::ScreenRect;

constexpr MonitorRect kFullHd{0, 0, 1920, 1080};

TEST(MonitorMapping, MapsNormalisedPositionsOntoPixels) {
  struct Case {
    MonitorRect monitor;
    std::uint32_t x, y;
    Pixel pixel;
  };
  const Case cases[] = {
      {kFullHd, 0, 0, {0, 0}},
      {kFullHd, 65535, 65535, {1919, 1079}},
      {kFullHd, 32768, 32768, {959, 539}},
      {kFullHd, 5089, 9111, {149, 150}},
      // Above 65535 counts as 65535.
      {kFullHd, 65536, 4294967295u, {1919, 1079}},
      // A monitor left of and above the primary one.
      {{-1920, -200, 1920, 1080}, 65535, 0, {-1, -200}},
      // Width or height 0 or 1: everything on the first column or row.
      {{100, 50, 1, 0}, 65535, 65535, {100, 50}},
      {{100, 50, 0, 1}, 40000, 4294967295u, {100, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor_pixel(c.monitor, c.x, c.y), c.pixel) << c.x << "," << c.y;
  }
}

TEST(MonitorMapping, BackMappingGivesBackEveryPixel) {
  for (const MonitorRect monitor :
       {MonitorRect{0, 0, 1, 1}, MonitorRect{-7, 3, 2, 3}, MonitorRect{-1920, 0, 1920, 1080},
        MonitorRect{5, 5, 65536, 65536}}) {
    for (std::int64_t i = 0; i < monitor.width; i += 1 + monitor.width / 997) {
      const std::int64_t j = i * monitor.height / monitor.width;
      const Pixel p{monitor.x + i, monitor.y + j};
      const NormalisedPoint n = normalised_position(monitor, p);
      EXPECT_EQ(monitor_pixel(monitor, n.x, n.y), p) << monitor.width << ": " << i << "," << j;
    }
  }
  // Rounded up, and clamped onto the monitor.
  EXPECT_EQ(normalised_position(kFullHd, {149, 200}), (NormalisedPoint{5089, 12148}));
  EXPECT_EQ(normalised_position(kFullHd, {-5, 5000}), (NormalisedPoint{0, 65535}));
}

TEST(Containment, RightAndBottomEdgesAreExclusive) {
  const ScreenRect r{100, 100, 200, 100};
  EXPECT_TRUE(rect_contains(r, {100, 100}));
  EXPECT_TRUE(rect_contains(r, {299, 199}));
  EXPECT_FALSE(rect_contains(r, {300, 150}));
  EXPECT_FALSE(rect_contains(r, {150, 200}));
  EXPECT_FALSE(rect_contains(r, {99, 150}));
  EXPECT_FALSE(rect_contains({100, 100, 0, 100}, {100, 100}));
  EXPECT_FALSE(rect_contains({100, 100, 100, 0}, {100, 100}));
  // Far edges computed without overflow.
  EXPECT_TRUE(rect_contains({2147483000, 0, 4294967295u, 1}, {4294967000, 0}));
}

TEST(KeepOut, MovesThePointerOffProtectedRectangles) {
  struct Case {
    const char* what;
    std::vector<ScreenRect> regions;
    Pixel from;
    Pixel to;
  };
  const Case cases[] = {
      // below (149, 200) and left (99, 150) are both 50 away: below comes first.
      {"tie goes to below", {{100, 100, 200, 100}}, {149, 150}, {149, 200}},
      {"nearest edge wins", {{100, 100, 200, 100}}, {295, 150}, {300, 150}},
      // The left neighbour would be 6 away but lies off the monitor.
      {"left edge of the monitor", {{0, 0, 20, 1000}}, {5, 500}, {20, 500}},
      // Below would be 5 away but is the row under the monitor.
      {"bottom edge of the monitor", {{100, 1000, 200, 80}}, {150, 1075}, {99, 1075}},
      // Moved left out of the first into a one-pixel column, then left again.
      {"adjacent rectangles", {{100, 100, 200, 100}, {99, 0, 1, 1080}}, {110, 150}, {98, 150}},
      // Two rectangles that pass the point back and forth: left where it is after four moves.
      {"four moves at most", {{100, 100, 200, 100}, {100, 200, 200, 100}}, {149, 150}, {149, 199}},
      // Both contain the point; taking the bar first would end at (99, 150).
      {"first rectangle in list order counts",
       {{100, 100, 200, 100}, {140, 50, 20, 200}},
       {149, 150},
       {139, 200}},
  };
  for (const Case& c : cases) {
    ipc::ProtectedRegions store;
    store.set_client_protected_regions(1, c.regions);
    const NormalisedPoint in = normalised_position(kFullHd, c.from);
    const NormalisedPoint out = avoid_protected_regions(kFullHd, store, in.x, in.y);
    EXPECT_EQ(monitor_pixel(kFullHd, out.x, out.y), c.to) << c.what;
  }
}

TEST(KeepOut, ExactValuesAndTheUntouchedCases) {
  ipc::ProtectedRegions store;
  // An empty list leaves the position as it came, also above 65535.
  EXPECT_EQ(avoid_protected_regions(kFullHd, store, 70000, 4294967295u),
            (NormalisedPoint{70000, 4294967295u}));

  store.set_client_protected_regions(1, {{100, 100, 200, 100}});
  EXPECT_EQ(avoid_protected_regions(kFullHd, store, 5089, 9111), (NormalisedPoint{5089, 12148}));
  // Outside every rectangle: bit for bit, not re-quantised.
  EXPECT_EQ(avoid_protected_regions(kFullHd, store, 70000, 3), (NormalisedPoint{70000, 3}));
  EXPECT_EQ(avoid_protected_regions(kFullHd, store, 12345, 54321), (NormalisedPoint{12345, 54321}));

  // Nowhere to go: the bottom-left pixel, which stays inside; four moves, then given up.
  store.set_client_protected_regions(1, {{0, 0, 1920, 1080}});
  EXPECT_EQ(avoid_protected_regions(kFullHd, store, 30000, 30000), (NormalisedPoint{0, 65535}));
  const MonitorRect offset{-1920, 200, 1920, 1080};
  store.set_client_protected_regions(1, {{-1920, 200, 1920, 1080}});
  EXPECT_EQ(avoid_protected_regions(offset, store, 30000, 30000), (NormalisedPoint{0, 65535}));
}

}  // namespace
}  // namespace crv::input
