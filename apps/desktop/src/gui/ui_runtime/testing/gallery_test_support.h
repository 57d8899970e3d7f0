#pragma once

// Colour arithmetic shared by the gallery's window tests.

#include <cstdint>
#include <string>
#include <vector>

namespace brennvale::ui::testing {

// A colour with alpha (0xRRGGBBAA, as the markup writes it) drawn over an
// opaque 0xRRGGBB background.
constexpr uint32_t Over(uint32_t rgba, uint32_t background) {
  const uint32_t a = rgba & 0xFF;
  uint32_t out = 0;
  for (int shift : {24, 16, 8}) {
    const uint32_t fg = (rgba >> shift) & 0xFF;
    const uint32_t bg = (background >> (shift - 8)) & 0xFF;
    out |= ((fg * a + bg * (255 - a) + 127) / 255) << (shift - 8);
  }
  return out;
}

// The wall with the gallery's default tile width in a 1000 x 640 window:
// cells of 216 x 150.75, four columns, three rows, from (29, 48).
constexpr double kWallCellW = 216;
constexpr double kWallCellH = 150.75;
constexpr int kWallX = 29;
constexpr int kWallY = 48;

// Centre of tile i's preview in screen coordinates.
inline int WallPreviewX(int i) { return int(kWallX + kWallCellW * (i % 4) + kWallCellW / 2); }
inline int WallPreviewY(int i) { return int(kWallY + kWallCellH * (i / 4) + 6 + (kWallCellW - 12) / 1.7777778 / 2); }

// Wall member i: connected, reachable and present, named after its index.
template <typename Tile>
Tile WallTile(int i, bool connected = true) {
  Tile t;
  t.device_id = std::to_string(100000000 + i);
  t.display_name = "Desk " + std::to_string(i);
  t.peer_connected = connected;
  t.reachable = true;
  t.reported_presence = true;
  return t;
}

template <typename Tile>
std::vector<Tile> WallTiles(int n, Tile (*make)(int)) {
  std::vector<Tile> tiles;
  for (int i = 0; i < n; ++i) tiles.push_back(make(i));
  return tiles;
}

}  // namespace brennvale::ui::testing
