#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

// Icon pictures: PNG and SVG files made into the one-image .ico files that the console
// shows beside each program.

// The largest icon file read, and the largest picture decoded: anything beyond is not
// an icon, and decoding it would cost the service time and memory for nothing.
inline constexpr std::uintmax_t MaxIconFileSize = 4 * 1024 * 1024;
inline constexpr int MaxIconImageSide = 1024;
// The largest side an .ico image can state.
inline constexpr int MaxIcoSide = 256;

// A square picture of Side x Side pixels, rows top to bottom, each pixel red, green,
// blue and alpha (not premultiplied).
struct TIconImage {
  int Side = 0;
  std::vector<uint8_t> Pixels;
};

// The PNG or SVG picture of File scaled to fit Side x Side pixels (centred, its
// proportions kept, transparent around). Nothing when the file is missing, larger
// than MaxIconFileSize, not a readable picture, or a PNG larger than MaxIconImageSide
// on either side. Side must lie in 1..MaxIcoSide.
std::optional<TIconImage> LoadIconImage(const std::filesystem::path& File, int Side);

// The bytes of an .ico file holding Image as its one 32-bit image.
std::vector<uint8_t> EncodeIcoFile(const TIconImage& Image);
