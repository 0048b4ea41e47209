/*
 * Loads an icon picture from a PNG or SVG file into a square RGBA image, and writes such an image
 * as a one-entry .ico file. LoadIconImage reads the whole file within MaxIconFileSize and picks
 * PNG by its signature or SVG by the .svg extension. A PNG is decoded with stb_image and scaled
 * into the square by FitIntoSquare. An SVG is rendered by librsvg onto a Side x Side Cairo surface
 * and then unpremultiplied. EncodeIcoFile lays out the directory, the entry, a 32-bit bitmap
 * header, the colour rows and a 1-bit mask, all little-endian through PutUInt16 and PutUInt32.
 */
#include "Core.IconImage.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>

#include <cairo.h>
#include <librsvg/rsvg.h>
#include <stb_image.h>
#include <stb_image_resize.h>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view SvgExtension = ".svg";
constexpr int RgbaChannels = 4;
constexpr int AlphaChannel = 3;

// .ico layout: the directory, its one entry, then the image as a bitmap without file
// header whose height counts the colour rows and the transparency mask's rows.
constexpr uint16_t IconResourceType = 1;
// Sizes in bytes of the directory, one entry and the bitmap header, so the image data starts at 6
// + 16 = 22.
constexpr uint32_t IconDirectorySize = 6;
constexpr uint32_t IconEntrySize = 16;
constexpr uint32_t BitmapInfoHeaderSize = 40;
constexpr uint16_t BitsPerPixel = 32;

struct TGObjectUnref {
  void operator()(gpointer Object) const { g_object_unref(Object); }
};
struct TGErrorFree {
  void operator()(GError* Error) const { g_error_free(Error); }
};
struct TCairoSurfaceDestroy {
  void operator()(cairo_surface_t* Surface) const { cairo_surface_destroy(Surface); }
};
struct TCairoDestroy {
  void operator()(cairo_t* Context) const { cairo_destroy(Context); }
};
struct TStbiFree {
  void operator()(stbi_uc* Pixels) const { stbi_image_free(Pixels); }
};

std::optional<std::vector<uint8_t>> ReadIconFile(const fs::path& File) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(File, error);
  // An empty file, a size that cannot be read, or one above MaxIconFileSize yields no picture
  // before anything is allocated.
  if (error || size == 0 || size > MaxIconFileSize) return std::nullopt;
  std::ifstream stream(File, std::ios::binary);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  // A file that shrank meanwhile is not read as a whole: no picture.
  if (!stream.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return std::nullopt;
  return bytes;
}

// Width x Height pixels of RGBA scaled to fit Side x Side, centred, proportions kept.
TIconImage FitIntoSquare(const uint8_t* Pixels, int Width, int Height, int Side) {
  // The smaller ratio keeps the whole picture inside the square. For example, 200x100 into 64
  // scales by 0.32 to 64x32, placed at top 16 and left 0.
  const double scale = std::min(static_cast<double>(Side) / Width, static_cast<double>(Side) / Height);
  // Clamped to at least one pixel so that a very thin picture keeps a row or column, and to at
  // most Side against rounding.
  const int width = std::clamp(static_cast<int>(std::lround(Width * scale)), 1, Side);
  const int height = std::clamp(static_cast<int>(std::lround(Height * scale)), 1, Side);
  std::vector<uint8_t> scaled(static_cast<size_t>(width) * height * RgbaChannels);
  // Colours weighted by their alpha, so that transparent pixels leave no fringe.
  stbir_resize_uint8_srgb(Pixels, Width, Height, 0, scaled.data(), width, height, 0, RgbaChannels, AlphaChannel, 0);

  // The rest of the square stays zero, which is fully transparent.
  TIconImage image{Side, std::vector<uint8_t>(static_cast<size_t>(Side) * Side * RgbaChannels)};
  const int left = (Side - width) / 2;
  const int top = (Side - height) / 2;
  const size_t rowBytes = static_cast<size_t>(width) * RgbaChannels;
  for (int y = 0; y < height; ++y)
    std::copy_n(scaled.data() + y * rowBytes, rowBytes,
                image.Pixels.data() + (static_cast<size_t>(top + y) * Side + left) * RgbaChannels);
  return image;
}

std::optional<TIconImage> DecodePng(const std::vector<uint8_t>& Bytes, int Side) {
  const int length = static_cast<int>(Bytes.size());
  int width = 0, height = 0, channels = 0;
  // Only the header is read first, so a picture wider or taller than MaxIconImageSide is refused
  // before its pixels are decoded.
  if (stbi_info_from_memory(Bytes.data(), length, &width, &height, &channels) == 0) return std::nullopt;
  if (width <= 0 || height <= 0 || width > MaxIconImageSide || height > MaxIconImageSide) return std::nullopt;
  // Four channels are asked for whatever the file holds, so the buffer matches the RGBA layout
  // FitIntoSquare reads.
  const std::unique_ptr<stbi_uc, TStbiFree> pixels(
      stbi_load_from_memory(Bytes.data(), length, &width, &height, &channels, RgbaChannels));
  if (!pixels) return std::nullopt;
  return FitIntoSquare(pixels.get(), width, height, Side);
}

std::optional<TIconImage> RenderSvg(const std::vector<uint8_t>& Bytes, int Side) {
  GError* rawError = nullptr;
  const std::unique_ptr<RsvgHandle, TGObjectUnref> handle(
      rsvg_handle_new_from_data(Bytes.data(), Bytes.size(), &rawError));
  // Ownership of the error is taken at once so that it is freed on every return path.
  std::unique_ptr<GError, TGErrorFree> error(rawError);
  if (!handle) return std::nullopt;

  const std::unique_ptr<cairo_surface_t, TCairoSurfaceDestroy> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, Side, Side));
  // Cairo reports a failed creation through the surface's status rather than a null pointer.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
  {
    // The inner block destroys the context before the surface is flushed and its pixels are read.
    const std::unique_ptr<cairo_t, TCairoDestroy> context(cairo_create(surface.get()));
    const RsvgRectangle viewport{0, 0, static_cast<double>(Side), static_cast<double>(Side)};
    rawError = nullptr;
    const bool rendered = rsvg_handle_render_document(handle.get(), context.get(), &viewport, &rawError) != FALSE;
    // The rendering error replaces the earlier one, and reset frees that earlier one.
    error.reset(rawError);
    if (!rendered) return std::nullopt;
  }
  cairo_surface_flush(surface.get());

  // Cairo's pixels are native 32-bit words ARGB with premultiplied colours.
  const uint8_t* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  TIconImage image{Side, std::vector<uint8_t>(static_cast<size_t>(Side) * Side * RgbaChannels)};
  for (int y = 0; y < Side; ++y)
    for (int x = 0; x < Side; ++x) {
      // Each pixel is copied byte by byte into a native word, so the shifts read alpha from bits
      // 24 to 31 and red, green and blue from bits 16, 8 and 0.
      uint32_t word = 0;
      std::copy_n(data + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4, 4,
                  reinterpret_cast<uint8_t*>(&word));
      const uint32_t alpha = word >> 24;
      uint8_t* pixel = image.Pixels.data() + (static_cast<size_t>(y) * Side + x) * RgbaChannels;
      for (int channel = 0; channel < 3; ++channel) {
        const uint32_t premultiplied = (word >> (16 - 8 * channel)) & 0xFF;
        // Undoes premultiplication with rounding, capped at 255: premultiplied 64 at alpha 128
        // gives (64*255 + 64) / 128 = 128. A fully transparent pixel becomes black.
        pixel[channel] =
            alpha == 0 ? 0 : static_cast<uint8_t>(std::min<uint32_t>(255, (premultiplied * 255 + alpha / 2) / alpha));
      }
      pixel[AlphaChannel] = static_cast<uint8_t>(alpha);
    }
  return image;
}

// Low byte first, the little-endian order of the .ico and bitmap fields.
void PutUInt16(std::vector<uint8_t>& Bytes, uint16_t Value) {
  Bytes.push_back(static_cast<uint8_t>(Value));
  Bytes.push_back(static_cast<uint8_t>(Value >> 8));
}

void PutUInt32(std::vector<uint8_t>& Bytes, uint32_t Value) {
  PutUInt16(Bytes, static_cast<uint16_t>(Value));
  PutUInt16(Bytes, static_cast<uint16_t>(Value >> 16));
}

} // namespace

// A Side outside 1 to MaxIcoSide is refused before the file is read.
std::optional<TIconImage> LoadIconImage(const fs::path& File, int Side) {
  if (Side < 1 || Side > MaxIcoSide) return std::nullopt;
  const std::optional<std::vector<uint8_t>> bytes = ReadIconFile(File);
  if (!bytes) return std::nullopt;
  // The signature picks PNG whatever the extension is; only then does an .svg extension pick the
  // renderer, and any other file gives no picture.
  if (std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()).starts_with(PngSignature))
    return DecodePng(*bytes, Side);
  if (File.extension() == SvgExtension) return RenderSvg(*bytes, Side);
  return std::nullopt;
}

// Expects Pixels to hold Side x Side RGBA pixels in rows from the top, as LoadIconImage produces
// them.
std::vector<uint8_t> EncodeIcoFile(const TIconImage& Image) {
  const uint32_t side = static_cast<uint32_t>(Image.Side);
  // The mask's rows are padded to whole 32-bit words.
  const uint32_t maskRowBytes = (side + 31) / 32 * 4;
  const uint32_t colourBytes = side * side * 4;
  const uint32_t imageBytes = BitmapInfoHeaderSize + colourBytes + maskRowBytes * side;

  std::vector<uint8_t> bytes;
  bytes.reserve(IconDirectorySize + IconEntrySize + imageBytes);
  PutUInt16(bytes, 0); // reserved
  PutUInt16(bytes, IconResourceType);
  PutUInt16(bytes, 1); // one image
  // Its entry: a side of 256 is written as 0.
  bytes.push_back(static_cast<uint8_t>(side));
  bytes.push_back(static_cast<uint8_t>(side));
  bytes.push_back(0);  // no palette
  bytes.push_back(0);  // reserved
  PutUInt16(bytes, 1); // colour planes
  PutUInt16(bytes, BitsPerPixel);
  PutUInt32(bytes, imageBytes);
  // The image follows straight after the directory and its single entry, at offset 22.
  PutUInt32(bytes, IconDirectorySize + IconEntrySize);
  // The image's header.
  PutUInt32(bytes, BitmapInfoHeaderSize);
  PutUInt32(bytes, side);
  PutUInt32(bytes, side * 2); // colour rows and mask rows
  PutUInt16(bytes, 1);
  PutUInt16(bytes, BitsPerPixel);
  PutUInt32(bytes, 0); // no compression
  PutUInt32(bytes, colourBytes + maskRowBytes * side);
  for (int field = 0; field < 4; ++field) // resolution and palette sizes
    PutUInt32(bytes, 0);
  // Colour rows bottom-up, each pixel blue, green, red, alpha.
  for (uint32_t row = side; row-- > 0;)
    for (uint32_t x = 0; x < side; ++x) {
      // Rows run from side - 1 down to 0, so the picture's top row is written last, and red and
      // blue trade places.
      const uint8_t* pixel = Image.Pixels.data() + (static_cast<size_t>(row) * side + x) * RgbaChannels;
      bytes.insert(bytes.end(), {pixel[2], pixel[1], pixel[0], pixel[3]});
    }
  // The mask, bottom-up: a set bit marks a fully transparent pixel for readers that
  // ignore alpha.
  for (uint32_t row = side; row-- > 0;) {
    // A fresh zeroed row for each mask row, so only this row's transparent pixels set bits. Bit 7
    // of byte 0 is the leftmost pixel; for example, x = 10 sets 0x20 in byte 1.
    std::vector<uint8_t> mask(maskRowBytes, 0);
    for (uint32_t x = 0; x < side; ++x)
      if (Image.Pixels[(static_cast<size_t>(row) * side + x) * RgbaChannels + AlphaChannel] == 0)
        mask[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    bytes.insert(bytes.end(), mask.begin(), mask.end());
  }
  return bytes;
}
