// The icons of executables: desktop entries, PNG and SVG files in a temporary XDG data
// folder, asked for through the command server on loopback and decoded from the .ico
// bytes of the reply.
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CommandServerHarness.h"
#include "Common.Base64.h"
#include "Common.Catalogue.h"
#include "Core.DesktopIcons.h"
#include "Core.IconImage.h"
#include "Core.ProcessIcon.h"
#include "LiveTableSupport.h"

namespace {

namespace fs = std::filesystem;
using qvtest::TReply;

// Parent folders are made first, so one call can write a deep theme path. Binary mode passes PNG
// bytes through unchanged.
void WriteFile(const fs::path& File, const std::string& Bytes) {
  fs::create_directories(File.parent_path());
  std::ofstream(File, std::ios::binary) << Bytes;
}

// A PNG of Width x Height pixels of one colour (0xRRGGBBAA).
std::string SolidPng(int Width, int Height, uint32_t Colour) {
  // Each pixel is pushed as four bytes, taken from the high byte of Colour downwards. So
  // 0x00FF00FF gives r=0, g=255, b=0, a=255, which is opaque green.
  std::vector<uint8_t> pixels;
  for (int i = 0; i < Width * Height; ++i)
    for (const int shift : {24, 16, 8, 0})
      pixels.push_back(static_cast<uint8_t>(Colour >> shift));
  std::string bytes;
  // stb may call this several times with chunks of the file. Each chunk is appended to the string
  // passed as Context.
  const auto append = [](void* Context, void* Data, int Size) {
    static_cast<std::string*>(Context)->append(static_cast<const char*>(Data), static_cast<size_t>(Size));
  };
  // Four channels with a stride of Width * 4 bytes. The writer returns 0 when it fails.
  if (stbi_write_png_to_func(append, &bytes, Width, Height, 4, pixels.data(), Width * 4) == 0)
    throw std::runtime_error("PNG not written");
  return bytes;
}

const std::string RedSquareSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" viewBox="0 0 10 10">)"
    R"(<rect width="10" height="10" fill="#ff0000"/></svg>)";

// An .ico file as the console's image reader sees it: its one image, pixel by pixel.
struct TDecodedIcon {
  // Width and height alike, read from byte 6 of the directory entry.
  int Side = 0;
  std::vector<uint8_t> Bgra; // rows top to bottom

  // "r,g,b,a" of the pixel at X, Y.
  std::string Pixel(int X, int Y) const {
    // Pixels are stored as B, G, R, A, so the bytes are reordered to r,g,b,a. A stored 255,0,0,255
    // therefore reads "0,0,255,255".
    const uint8_t* p = Bgra.data() + (static_cast<size_t>(Y) * Side + X) * 4;
    return std::to_string(p[2]) + "," + std::to_string(p[1]) + "," + std::to_string(p[0]) + "," + std::to_string(p[3]);
  }
};

// Reads Width bytes little-endian, from the last byte down. For example, 28 00 00 00 gives 40.
// Bytes.at throws when the field runs past the end.
uint32_t Little(const std::vector<uint8_t>& Bytes, size_t Offset, int Width) {
  uint32_t value = 0;
  for (int i = Width - 1; i >= 0; --i)
    value = value << 8 | Bytes.at(Offset + i);
  return value;
}

// Checks every field a reader relies on; fails the test where one is off.
std::optional<TDecodedIcon> DecodeIco(const std::vector<uint8_t>& Bytes) {
  // 22 bytes is the 6-byte header plus one 16-byte directory entry. Offset 0 must be 0, offset 2
  // must be 1 (an icon), and offset 4 must be 1 (the image count).
  if (Bytes.size() < 22 || Little(Bytes, 0, 2) != 0 || Little(Bytes, 2, 2) != 1 || Little(Bytes, 4, 2) != 1) {
    ADD_FAILURE() << "no icon directory of one image";
    return std::nullopt;
  }
  // A width byte of 0 stands for 256.
  const int side = Bytes[6] == 0 ? 256 : Bytes[6];
  const uint32_t size = Little(Bytes, 14, 4);
  const uint32_t offset = Little(Bytes, 18, 4);
  // The mask has one bit per pixel, with each row padded to 32 bits. A side of 16 gives 4 bytes
  // per row; a side of 256 gives 32.
  const uint32_t maskRow = (side + 31) / 32 * 4;
  EXPECT_EQ(Bytes[7], Bytes[6]) << "square";
  EXPECT_EQ(Little(Bytes, 12, 2), 32U) << "bits per pixel in the entry";
  EXPECT_EQ(offset + size, Bytes.size());
  EXPECT_EQ(Little(Bytes, offset, 4), 40U) << "bitmap header size";
  EXPECT_EQ(Little(Bytes, offset + 4, 4), static_cast<uint32_t>(side));
  // The header's height covers the colour rows and the mask rows together, so it is twice the
  // side.
  EXPECT_EQ(Little(Bytes, offset + 8, 4), static_cast<uint32_t>(2 * side)) << "colour and mask rows";
  EXPECT_EQ(Little(Bytes, offset + 14, 2), 32U);
  // Header, colour bytes and mask together. For example, a side of 16 gives 40 + 1024 + 64 = 1128.
  EXPECT_EQ(size, 40 + static_cast<uint32_t>(side * side * 4) + maskRow * side);
  // HasFailure also sees failures made earlier in the test, so any earlier failure makes this
  // return nothing too.
  if (::testing::Test::HasFailure()) return std::nullopt;
  TDecodedIcon icon{side, std::vector<uint8_t>(static_cast<size_t>(side) * side * 4)};
  // The colour rows follow the 40-byte header. Output row 0 takes stored row side - 1.
  const size_t colours = offset + 40;
  for (int row = 0; row < side; ++row) // stored bottom-up
    std::copy_n(Bytes.begin() + static_cast<long>(colours + static_cast<size_t>(side - 1 - row) * side * 4), side * 4,
                icon.Bgra.begin() + static_cast<long>(static_cast<size_t>(row) * side * 4));
  return icon;
}

// Sets an environment variable for the object's lifetime.
class TScopedEnvironment {
public:
  // The old value is kept, if there was one, before it is overwritten.
  TScopedEnvironment(const char* Name, const std::string& Value) : FName(Name) {
    if (const char* old = std::getenv(Name)) FOld = old;
    ::setenv(Name, Value.c_str(), 1);
  }
  // The old value is put back, or the variable is removed if there was none before.
  ~TScopedEnvironment() {
    if (FOld)
      ::setenv(FName, FOld->c_str(), 1);
    else
      ::unsetenv(FName);
  }
  TScopedEnvironment(const TScopedEnvironment&) = delete;
  TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
  // Only the pointer is kept, so Name must outlive the object. The callers pass string literals.
  const char* FName;
  std::optional<std::string> FOld;
};

// Programs with desktop entries and icons in a temporary XDG data folder, and the icon
// cache reading them, published as the engine publishes it.
class ProcessIconTest : public ::testing::Test {
protected:
  // Members are initialised in declaration order. FFolder exists before FData uses it, and both
  // XDG variables are set before the cache is made. Only FData holds entries, since the "-home"
  // folder is never created. FPublished is declared after FIcons and the harness last, so both are
  // destroyed before the cache and the environment are restored.
  ProcessIconTest()
      : FData(FFolder.Path() / "share"), FDataHome(FData.string() + "-home"),
        FDataDirs("XDG_DATA_DIRS", FData.string()), FHome("XDG_DATA_HOME", FDataHome.string()) {
    fs::create_directories(FData / "applications");
    FIcons = std::make_unique<TProcessIcon>();
    FPublished = std::make_unique<TPublishedComponent<TProcessIcon>>(GProcessIcon, *FIcons);
  }

  // An executable with a desktop entry whose Icon line is IconLine (none when empty).
  std::string AddProgram(const std::string& Name, const std::string& IconLine) {
    // The desktop entry's Exec names the full path. The canonical path is returned because that is
    // the form the requests then use.
    const fs::path program = FFolder.Path() / "bin" / Name;
    WriteFile(program, "#!/bin/sh\n");
    WriteFile(FData / "applications" / (Name + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + Name +
                                                                "\nExec=" + program.string() + " %U\n" +
                                                                (IconLine.empty() ? "" : IconLine + "\n"));
    return fs::canonical(program).string();
  }
  void AddThemeIcon(const std::string& Folder, const std::string& File, const std::string& Bytes) {
    WriteFile(FData / "icons/hicolor" / Folder / "apps" / File, Bytes);
  }

  TReply AskIcon(const std::string& FileName, int32_t Size) {
    return FHarness.Send(XmlGetProcessIcon, [&](TCommandWriter& Writer) {
      Writer.WriteString(NodeFilename, FileName);
      Writer.WriteInteger(NodeIconSize, Size);
    });
  }
  // The reply must succeed. The base64 text of the Icon node is decoded, and an empty text gives
  // no bytes, which the empty-answer checks rely on.
  std::vector<uint8_t> IconBytes(const std::string& FileName, int32_t Size) {
    const TReply reply = AskIcon(FileName, Size);
    EXPECT_TRUE(reply.Status) << reply.Message;
    return DecodeBase64(qvtest::TReplyDocument(reply.Body).Root().child_value(NodeIcon));
  }

  qvtest::TempFolder FFolder;
  fs::path FData;
  fs::path FDataHome;
  TScopedEnvironment FDataDirs;
  TScopedEnvironment FHome;
  std::unique_ptr<TProcessIcon> FIcons;
  std::unique_ptr<TPublishedComponent<TProcessIcon>> FPublished;
  qvtest::TCommandServerHarness FHarness;
};

TEST_F(ProcessIconTest, IconIsMadeAtTheFirstSizeAskedForAndKept) {
  const std::string viewer = AddProgram("viewer", "Icon=viewer");
  // Blue at 16 and green at 48 show which file the first request picks.
  AddThemeIcon("16x16", "viewer.png", SolidPng(16, 16, 0x0000FFFF));
  AddThemeIcon("48x48", "viewer.png", SolidPng(48, 48, 0x00FF00FF));

  const std::vector<uint8_t> first = IconBytes(viewer, 16);
  const std::optional<TDecodedIcon> icon = DecodeIco(first);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->Side, 16);
  EXPECT_EQ(icon->Pixel(0, 0), "0,0,255,255");
  EXPECT_EQ(icon->Pixel(15, 15), "0,0,255,255");
  // The reply's text is in 76-character lines joined by CR LF.
  const std::string text = qvtest::TReplyDocument(AskIcon(viewer, 16).Body).Root().child_value(NodeIcon);
  // The text must be longer than 77 characters, so there is a character at index 76 and more text
  // after it.
  ASSERT_GT(text.size(), 77U);
  EXPECT_EQ(text.substr(0, 76), EncodeBase64(first).substr(0, 76));
  EXPECT_TRUE(text[76] == '\r' || text[76] == '\n') << "a line break after 76 characters";

  // Asking at 32 returns the bytes made at 16. The kept icon depends on the program only, not the
  // size.
  EXPECT_EQ(IconBytes(viewer, 32), first) << "the second size receives the first size's icon";
}

TEST_F(ProcessIconTest, PicturesAreScaledOrRenderedToTheSizeAskedFor) {
  const struct {
    const char* Name;
    std::string ThemeFolder, File, Bytes;
    int Size;
    std::string Centre;
  } cases[] = {
      {"a larger PNG is scaled down", "48x48", "scaled.png", SolidPng(48, 48, 0x00FF00FF), 20, "0,255,0,255"},
      {"an SVG is rendered", "scalable", "drawn.svg", RedSquareSvg, 24, "255,0,0,255"},
      {"the largest icon side", "scalable", "huge.svg", RedSquareSvg, 256, "255,0,0,255"},
      {"a smaller PNG is scaled up", "16x16", "small.png", SolidPng(16, 16, 0xFF00FFFF), 32, "255,0,255,255"},
  };
  for (const auto& c : cases) {
    const std::string name = fs::path(c.File).stem().string();
    const std::string program = AddProgram(name, "Icon=" + name);
    AddThemeIcon(c.ThemeFolder, c.File, c.Bytes);
    const std::optional<TDecodedIcon> icon = DecodeIco(IconBytes(program, c.Size));
    ASSERT_TRUE(icon) << c.Name;
    EXPECT_EQ(icon->Side, c.Size) << c.Name;
    EXPECT_EQ(icon->Pixel(c.Size / 2, c.Size / 2), c.Centre) << c.Name;
    // The bottom-left corner shows that the picture reached the edges.
    EXPECT_EQ(icon->Pixel(0, c.Size - 1), c.Centre) << c.Name << ": the picture fills the square";
  }
}

TEST_F(ProcessIconTest, WidePictureIsCentredBetweenTransparentBands) {
  const std::string program = AddProgram("wide", "Icon=wide");
  // 32 x 16 red scaled into 32 x 32 fills rows 8 to 23. Rows 0 to 7 and 24 to 31 stay transparent,
  // so y = 2 and y = 29 fall in the bands.
  AddThemeIcon("32x32", "wide.png", SolidPng(32, 16, 0xFF0000FF));
  const std::optional<TDecodedIcon> icon = DecodeIco(IconBytes(program, 32));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->Pixel(16, 16), "255,0,0,255");
  EXPECT_EQ(icon->Pixel(16, 2), "0,0,0,0");
  EXPECT_EQ(icon->Pixel(16, 29), "0,0,0,0");
}

TEST_F(ProcessIconTest, NoIconGivesEmptyBytesAndIsNotLookedForAgain) {
  // A valid PNG followed by MaxIconFileSize zero bytes. The file starts as a picture but is larger
  // than the limit.
  const std::string bigPng = SolidPng(8, 8, 0xFFFFFFFF) + std::string(MaxIconFileSize, '\0');
  const struct {
    const char* Name;
    std::string IconLine;
    std::string ThemeFile, Bytes;
  } cases[] = {
      {"entry without Icon", "", "", ""},
      {"icon named but missing", "Icon=missing", "", ""},
      {"file larger than an icon can be", "Icon=big", "big.png", bigPng},
      {"picture wider than 1024 pixels", "Icon=wide", "wide.png", SolidPng(1025, 4, 0xFFFFFFFF)},
      {"no picture at all", "Icon=text", "text.png", "not a picture"},
      {"malformed SVG", "Icon=broken", "broken.svg", "<svg"},
      {"name leading out of the theme", "Icon=../../../../etc/passwd", "", ""},
  };
  for (const auto& c : cases) {
    // Programs are named p0 to p6 after the case's index.
    const std::string program = AddProgram(std::string("p") + std::to_string(&c - cases), c.IconLine);
    if (!c.ThemeFile.empty()) AddThemeIcon(c.ThemeFile.ends_with(".svg") ? "scalable" : "16x16", c.ThemeFile, c.Bytes);
    const TReply reply = AskIcon(program, 16);
    ASSERT_TRUE(reply.Status) << c.Name << ": " << reply.Message;
    // The request succeeds even though the icon text is empty.
    EXPECT_STREQ(qvtest::TReplyDocument(reply.Body).Root().child_value(NodeIcon), "") << c.Name;
  }

  // The request's file name is only compared: a picture it names is not shown.
  const fs::path picture = FData / "icons/hicolor/16x16/apps/direct.png";
  WriteFile(picture, SolidPng(16, 16, 0x0000FFFF));
  EXPECT_TRUE(IconBytes(picture.string(), 16).empty());

  // A program without icon gets one later: the empty answer stands.
  const std::string late = AddProgram("late", "");
  EXPECT_TRUE(IconBytes(late, 16).empty());
  WriteFile(FData / "applications/late.desktop", "[Desktop Entry]\nName=late\nExec=" + late + "\nIcon=late\n");
  AddThemeIcon("16x16", "late.png", SolidPng(16, 16, 0x0000FFFF));
  EXPECT_TRUE(IconBytes(late, 16).empty());
  // This cache is called directly, not through the server. It finds the icon, so the served cache
  // kept its earlier empty answer.
  TProcessIcon fresh; // a new cache finds it, so the files were right
  EXPECT_FALSE(fresh.GetIconData(late, 16).empty());
}

TEST_F(ProcessIconTest, SizeNoIconCanHaveFailsAndKeepsNothing) {
  const std::string program = AddProgram("sized", "Icon=sized");
  AddThemeIcon("16x16", "sized.png", SolidPng(16, 16, 0x0000FFFF));
  // Each of these sizes lies outside 1 to 256.
  for (const int32_t size : {0, -16, 257}) {
    const TReply reply = AskIcon(program, size);
    EXPECT_FALSE(reply.Status) << size;
    EXPECT_EQ(reply.Message, "Incorrect icon size: " + std::to_string(size) + " (1 to 256 expected)");
  }
  // Failed requests leave nothing behind: a valid size still gets the icon.
  EXPECT_FALSE(IconBytes(program, 16).empty());
}

TEST(DesktopIconsTest, ThemeIconSuitsTheSizeAskedFor) {
  qvtest::TempFolder folder;
  const fs::path first = folder.Path() / "first";
  const fs::path second = folder.Path() / "second";
  // Each file holds only "x", so the search goes by path alone.
  const auto put = [](const fs::path& File) { WriteFile(File, "x"); };
  put(first / "icons/hicolor/16x16/apps/a.png");
  put(first / "icons/hicolor/48x48/apps/a.png");
  put(second / "icons/hicolor/scalable/apps/a.svg");
  put(second / "icons/hicolor/256x256/apps/b.png");
  put(first / "icons/hicolor/22x22/apps/b.png");
  put(second / "pixmaps/c.png");
  put(first / "pixmaps/d.svg");
  // first is searched before second.
  const std::vector<fs::path> data{first, second};
  const struct {
    std::string Name;
    int Size;
    std::string Found;
  } cases[] = {
      {"a", 16, "first/icons/hicolor/16x16/apps/a.png"},
      {"a", 24, "second/icons/hicolor/scalable/apps/a.svg"},
      {"b", 24, "second/icons/hicolor/256x256/apps/b.png"},
      {"b", 16, "first/icons/hicolor/22x22/apps/b.png"},
      {"b", 300, "second/icons/hicolor/256x256/apps/b.png"},
      {"c", 16, "second/pixmaps/c.png"},
      {"c.png", 16, "second/pixmaps/c.png"},
      {"d", 16, "first/pixmaps/d.svg"},
      {"e", 16, ""},
      {"../pixmaps/c", 16, ""},
  };
  for (const auto& c : cases) {
    const std::optional<fs::path> found = FindThemeIcon(c.Name, c.Size, data);
    // A found path is made relative to the temporary folder so it compares as text. A path that is
    // not found becomes "".
    EXPECT_EQ(found ? found->lexically_relative(folder.Path()).string() : "", c.Found) << c.Name << " " << c.Size;
  }
}

TEST(DesktopIconsTest, IconComesFromTheEntryGroupOnly) {
  // Spaces around the key and the value are trimmed, and the action group's Icon is ignored.
  EXPECT_EQ(DesktopEntryIcon("[Desktop Entry]\nName=A\n Icon = app \n[Desktop Action x]\nIcon=other\n"), "app");
  EXPECT_EQ(DesktopEntryIcon("[Other]\nIcon=other\n[Desktop Entry]\nName=A\n"), "");
  // The localised key is skipped; only plain Icon counts.
  EXPECT_EQ(DesktopEntryIcon("[Desktop Entry]\nIcon[de]=lokal\nIcon=app\n"), "app");
}

TEST(IconImageTest, IcoOfTheLargestSideMarksTransparentPixelsInTheMask) {
  TIconImage image{256, std::vector<uint8_t>(256 * 256 * 4, 0)};
  // Byte 3 is the first pixel's alpha. Every other pixel stays at 0, so it is transparent black.
  image.Pixels[3] = 255; // the top-left pixel is opaque black
  const std::vector<uint8_t> bytes = EncodeIcoFile(image);
  const std::optional<TDecodedIcon> icon = DecodeIco(bytes);
  ASSERT_TRUE(icon);
  EXPECT_EQ(bytes[6], 0) << "a side of 256 is written as 0";
  EXPECT_EQ(icon->Pixel(0, 0), "0,0,0,255");
  // The mask's top row is its last; its first byte has every bit but the first set.
  const size_t maskTopRow = bytes.size() - 32;
  EXPECT_EQ(bytes[maskTopRow], 0x7F);
  EXPECT_EQ(bytes[maskTopRow + 1], 0xFF);
}

} // namespace
