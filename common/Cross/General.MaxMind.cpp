/*
 * Looks up IP addresses in an MMDB database file read from a seekable stream. The constructor
 * finds the metadata marker near the end of the file, decodes the metadata map, and from it
 * derives the node size of the search tree and the bounds of the data section. Get turns an IPv4
 * or IPv6 text into bits and walks the tree one node per bit from file offset 0. On reaching a
 * data record it decodes that record into a TMMDBValue tree through TDecoder, which keeps every
 * read inside its section and limits depth and size. All file access goes through ReadAt, which
 * caches one window of bytes.
 */
#include "General.MaxMind.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "Common.Format.h"

namespace {

// The unit name that every assertion failure in this file reports, as in "Assertion failure
// (General.MaxMind, line N)".
constexpr std::string_view kUnit = "General.MaxMind";

constexpr std::string_view kCannotFindMetaData = "Cannot find metadata";
constexpr std::string_view kUnknownDatabaseVersion = "Unknown database version";
constexpr std::string_view kInvalidAddressFormat = "Invalid address format";
constexpr std::string_view kIPv6InIPv4Database = "Cannot lookup IPv6 in IPv4 database";
constexpr const char* kUnknownDataType = "Unknown data type %u";
constexpr std::string_view kMetaDataNotMap = "Metadata is not a map";
constexpr const char* kInvalidMetaDataValue = "Invalid metadata value \"%s\"";
constexpr std::string_view kFileTooLarge = "Database file is larger than 2 GiB";
constexpr std::string_view kReadBeyondEnd = "Read beyond the end of the database file";
constexpr const char* kCorruptData = "Corrupt data at offset %llu";
constexpr std::string_view kPointerToPointer = "Data pointer points to another pointer";
constexpr std::string_view kNestedTooDeeply = "Data nested too deeply";
constexpr std::string_view kRecordTooLarge = "Data record too large";
constexpr const char* kNotAnInteger = "'%s' is not a valid integer value";
constexpr const char* kWrongKind = "Database value is not %s";

// The 14 bytes that precede the metadata map.
constexpr std::string_view kMetaDataMarker = "\xAB\xCD\xEFMaxMind.com";
// Only the last 128 KiB of the file, or the whole file when it is smaller, are searched for the
// marker.
constexpr uint32_t kMetaDataWindow = 128 * 1024;
// The bytes between the end of the search tree and the start of the data section; ReadMetaData
// adds them to the tree size.
constexpr uint32_t kDataSectionSeparator = 16;

// Bounds for malformed files: real databases nest a few levels and their records hold
// dozens of values, so these never reject a sound file.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxValues = 100000;
constexpr size_t kMaxTextBytes = 64 * 1024 * 1024;

// Type codes taken from the top three bits of a control byte; a zero there means an extended type,
// read from the next byte plus 7, so an extended byte of 2 gives dtUInt64 (9) and 7 gives
// dtBoolean (14).
enum TDataType : uint32_t {
  dtPointer = 1,
  dtText = 2,
  dtDouble = 3,
  dtUInt16 = 5,
  dtUInt32 = 6,
  dtMap = 7,
  dtUInt64 = 9,
  dtUInt128 = 10,
  dtArray = 11,
  dtBoolean = 14,
};

// Reports, as an EMMDBError, the file offset at which a read or a pointer left its section.
[[noreturn]] void RaiseCorrupt(uint64_t Offset) {
  throw EMMDBError(Format(kCorruptData, static_cast<unsigned long long>(Offset)));
}

// Reads Count bytes as one unsigned big-endian number, so {0x01, 0x02} gives 258; Count must not
// exceed 8, and zero bytes give 0.
uint64_t BigEndian(const uint8_t* Bytes, size_t Count) {
  uint64_t value = 0;
  for (size_t i = 0; i < Count; ++i)
    value = (value << 8) | Bytes[i];
  return value;
}

// A whole number the way the address texts use them: digits of the given base only,
// at most 32 bits.
uint32_t ParseAddressPart(std::string_view Part, int Base) {
  uint64_t value = 0;
  // An empty part is no number, so an IPv4 text such as "1..2" raises EConvertError.
  bool valid = !Part.empty();
  for (char c : Part) {
    int digit = -1;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (Base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (Base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    if (digit < 0)
      valid = false;
    else
      value = value * static_cast<uint64_t>(Base) + static_cast<uint64_t>(digit);
    // The limit is checked after every digit, so the 64-bit accumulator never overflows;
    // "4294967296" fails at its last digit.
    if (!valid || value > std::numeric_limits<uint32_t>::max()) {
      valid = false;
      break;
    }
  }
  if (!valid) throw EConvertError(Format(kNotAnInteger, std::string(Part).c_str()));
  return static_cast<uint32_t>(value);
}

// Cuts Text at every Separator and keeps the empty parts: "2001:db8::1" gives "2001", "db8", ""
// and "1", and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view Text, char Separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = Text.find(Separator, start);
    parts.push_back(Text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Stores one hexadecimal group as two big-endian bytes, at Position and Position + 1.
void PutGroup(TMMDBAddress& Address, size_t Position, std::string_view Part) {
  const uint32_t group = ParseAddressPart(Part, 16);
  Address.Bytes[Position] = static_cast<uint8_t>(group >> 8);
  Address.Bytes[Position + 1] = static_cast<uint8_t>(group);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Values

TMMDBValue::TKind TMMDBValue::Kind() const {
  // Variant indices 1 and 2 both report mvNumber, and IsReal tells the two apart; any index past
  // the array index is a map.
  switch (FData.index()) {
  case 0:
    return mvBoolean;
  case 1:
  case 2:
    return mvNumber;
  case 3:
    return mvText;
  case 4:
    return mvArray;
  default:
    return mvMap;
  }
}

bool TMMDBValue::Boolean() const {
  if (const bool* value = std::get_if<bool>(&FData)) return *value;
  throw EMMDBError(Format(kWrongKind, "a Boolean"));
}

uint64_t TMMDBValue::Number() const {
  if (const uint64_t* value = std::get_if<uint64_t>(&FData)) return *value;
  throw EMMDBError(Format(kWrongKind, "an integer"));
}

double TMMDBValue::Real() const {
  if (const double* value = std::get_if<double>(&FData)) return *value;
  // An integer widens to double, so a caller can read either number kind as a real.
  if (const uint64_t* value = std::get_if<uint64_t>(&FData)) return static_cast<double>(*value);
  throw EMMDBError(Format(kWrongKind, "a number"));
}

const std::string& TMMDBValue::Text() const {
  if (const std::string* value = std::get_if<std::string>(&FData)) return *value;
  throw EMMDBError(Format(kWrongKind, "a text"));
}

const TMMDBValue::TArray& TMMDBValue::Items() const {
  if (const TArray* value = std::get_if<TArray>(&FData)) return *value;
  throw EMMDBError(Format(kWrongKind, "an array"));
}

const TMMDBValue::TMap& TMMDBValue::Pairs() const {
  if (const TMap* value = std::get_if<TMap>(&FData)) return *value;
  throw EMMDBError(Format(kWrongKind, "a map"));
}

// A linear search in stored order: with duplicate keys the first one wins, and a value that is not
// a map finds nothing instead of raising.
const TMMDBValue* TMMDBValue::Find(std::string_view Key) const {
  const TMap* pairs = std::get_if<TMap>(&FData);
  if (pairs == nullptr) return nullptr;
  for (const auto& [key, value] : *pairs)
    if (key == Key) return &value;
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Address texts and tree nodes

TMMDBAddress MMDBAddressFromText(std::string_view Text) {
  TMMDBAddress address;
  // Any dot makes the text IPv4: up to four decimal parts fill the first four bytes, and any
  // further parts are ignored.
  if (Text.find('.') != std::string_view::npos) {
    address.BitCount = 32;
    const std::vector<std::string_view> parts = Split(Text, '.');
    for (size_t i = 0; i < parts.size() && i < 4; ++i)
      address.Bytes[i] = static_cast<uint8_t>(ParseAddressPart(parts[i], 10));
    return address;
  }
  // A text with neither a dot nor a colon is no address.
  if (Text.find(':') == std::string_view::npos) throw EMMDBError(std::string(kInvalidAddressFormat));

  // Groups before "::" fill from the front, those after it from the back; more groups
  // than sixteen bytes hold are no address.
  address.BitCount = 128;
  const std::vector<std::string_view> parts = Split(Text, ':');
  size_t front = 0;
  size_t part = 0;
  // The front loop stops at the first empty part, which is where "::" or a leading colon begins.
  for (; part < parts.size() && !parts[part].empty(); ++part, front += 2) {
    if (front >= address.Bytes.size()) throw EMMDBError(std::string(kInvalidAddressFormat));
    PutGroup(address, front, parts[part]);
  }
  // No empty part was met, so every group was filled from the front.
  if (part == parts.size()) return address;
  size_t back = address.Bytes.size();
  // For "2001:db8::1" the front loop has written bytes 0 to 3; this loop writes group 1 into bytes
  // 14 and 15 and stops at the empty part before it, while "::" alone writes nothing at all.
  for (size_t last = parts.size(); last > 0 && !parts[last - 1].empty(); --last) {
    if (back < front + 2) throw EMMDBError(std::string(kInvalidAddressFormat));
    back -= 2;
    PutGroup(address, back, parts[last - 1]);
  }
  return address;
}

// Splits one tree node into its left and right records; a NodeSize of 6, 7 or 8 holds 24-, 28- or
// 32-bit records. For 7 the middle byte gives each record its top four bits, so the bytes 00 00 01
// A2 00 00 03 give left 0xA000001 and right 0x2000003.
std::pair<uint32_t, uint32_t> MMDBNodeRecords(const uint8_t* Node, uint32_t NodeSize) {
  switch (NodeSize) {
  case 6:
    return {static_cast<uint32_t>(BigEndian(Node, 3)), static_cast<uint32_t>(BigEndian(Node + 3, 3))};
  case 7:
    return {static_cast<uint32_t>(((Node[3] & 0xF0u) << 20) | BigEndian(Node, 3)),
            static_cast<uint32_t>(((Node[3] & 0x0Fu) << 24) | BigEndian(Node + 4, 3))};
  case 8:
    return {static_cast<uint32_t>(BigEndian(Node, 4)), static_cast<uint32_t>(BigEndian(Node + 4, 4))};
  // ReadMetaData allows only these three node sizes, so any other size is a programming error.
  default:
    RaiseAssertionFailure(kUnit, __LINE__);
  }
}

// ---------------------------------------------------------------------------------------
// Data section decoder

// Decodes one value and everything it holds, reading only inside its section and
// spending a budget of values and text bytes, so that a malformed file neither
// recurses without end nor makes one record grow without bound.
class TMMDBReader::TDecoder {
public:
  // Offset is an absolute file position inside Section, and pointers count from Section.Base.
  TDecoder(TMMDBReader& Reader, TSection Section, uint64_t Offset)
      : FReader(Reader), FSection(Section), FCursor(Offset) {}

  TMMDBValue Decode() { return DecodeValue(0, true); }

private:
  // Depth grows with each map, array and pointer level. FValues counts every value decoded during
  // the whole Decode call, keys and pointer targets included.
  TMMDBValue DecodeValue(int Depth, bool AllowPointer) {
    if (Depth > kMaxDepth) throw EMMDBError(std::string(kNestedTooDeeply));
    if (++FValues > kMaxValues) throw EMMDBError(std::string(kRecordTooLarge));
    const uint8_t control = ReadByte();
    // The control byte holds the type in its top three bits and the size in its low five.
    uint32_t type = control >> 5;
    if (type == dtPointer) {
      // A pointer's target may not itself be a pointer, which rules out chains and loops of
      // pointers.
      if (!AllowPointer) throw EMMDBError(std::string(kPointerToPointer));
      return FollowPointer(control, Depth);
    }
    if (type == 0) {
      const uint8_t extended = ReadByte();
      // An extended byte of 0 would give 7, a type the control byte can already name directly.
      Assert(extended != 0, kUnit, __LINE__);
      type = extended + 7u;
    }
    // The size is read only after any extended byte, because in the file the size bytes follow
    // that byte.
    const uint32_t size = ReadSize(control);
    switch (type) {
    case dtText:
      return TMMDBValue(ReadText(size));
    case dtDouble: {
      Assert(size == 8, kUnit, __LINE__);
      // The eight payload bytes are read as a big-endian integer and reinterpreted as the bit
      // pattern of a double.
      return TMMDBValue(std::bit_cast<double>(ReadUnsigned(size)));
    }
    case dtUInt16:
      // Shorter payloads are allowed, and a size of 0 gives the number 0 without reading any byte.
      return ReadNumber(size, 2);
    case dtUInt32:
      return ReadNumber(size, 4);
    case dtUInt64:
      return ReadNumber(size, 8);
    case dtUInt128: {
      Assert(size <= 16, kUnit, __LINE__);
      // The value is stored as an array of its low and high 64-bit halves; a size of 12 reads 4
      // high bytes and then 8 low ones.
      const uint32_t highBytes = size > 8 ? size - 8 : 0;
      const uint64_t high = ReadUnsigned(highBytes);
      const uint64_t low = ReadUnsigned(size - highBytes);
      return TMMDBValue(TMMDBValue::TArray{TMMDBValue(low), TMMDBValue(high)});
    }
    case dtMap: {
      TMMDBValue::TMap pairs;
      // Capped so that a size from a corrupt file cannot reserve memory before any of its items
      // have been read.
      pairs.reserve(std::min<uint32_t>(size, 64));
      for (uint32_t i = 0; i < size; ++i) {
        TMMDBValue key = DecodeValue(Depth + 1, true);
        // Keys must decode to text, either directly or through a pointer; duplicate keys are kept
        // in their order.
        Assert(key.Kind() == TMMDBValue::mvText, kUnit, __LINE__);
        TMMDBValue value = DecodeValue(Depth + 1, true);
        pairs.emplace_back(key.Text(), std::move(value));
      }
      return TMMDBValue(std::move(pairs));
    }
    case dtArray: {
      TMMDBValue::TArray items;
      items.reserve(std::min<uint32_t>(size, 64));
      for (uint32_t i = 0; i < size; ++i)
        items.push_back(DecodeValue(Depth + 1, true));
      return TMMDBValue(std::move(items));
    }
    case dtBoolean: {
      Assert(size <= 1, kUnit, __LINE__);
      // The size field itself is the value, so a Boolean has no payload bytes.
      return TMMDBValue(size == 1);
    }
    default:
      throw EMMDBError(Format(kUnknownDataType, type));
    }
  }

  // Decodes the value a pointer names and goes on behind the pointer.
  TMMDBValue FollowPointer(uint8_t Control, int Depth) {
    // For size fields 0 to 3 the pointer payload is 1 to 4 bytes; the first three fields also take
    // the control byte's low three bits as high bits, and kBias is added. For example, control
    // byte 0x28 followed by 00 10 gives size field 1, value 16 and target Section.Base + 16 +
    // 2048.
    static constexpr uint32_t kBias[] = {0, 2048, 526336, 0};
    const uint32_t sizeField = (Control >> 3) & 3u;
    uint64_t value = ReadUnsigned(sizeField + 1);
    if (sizeField < 3) value |= static_cast<uint64_t>(Control & 7u) << (8 * (sizeField + 1));
    const uint64_t target = static_cast<uint64_t>(FSection.Base) + value + kBias[sizeField];
    // The target is never below Base, so only the end of the section needs checking.
    if (target >= FSection.End) RaiseCorrupt(target);
    // The cursor goes back to just past the pointer, so the enclosing map or array continues from
    // there.
    const uint64_t resume = FCursor;
    FCursor = target;
    TMMDBValue result = DecodeValue(Depth + 1, false);
    FCursor = resume;
    return result;
  }

  // Sizes 29 to 31 take one to three more bytes plus a fixed offset, so 30 followed by 00 01 gives
  // 286.
  uint32_t ReadSize(uint8_t Control) {
    const uint32_t size = Control & 31u;
    switch (size) {
    case 29:
      return 29 + static_cast<uint32_t>(ReadUnsigned(1));
    case 30:
      return 285 + static_cast<uint32_t>(ReadUnsigned(2));
    case 31:
      return 65821 + static_cast<uint32_t>(ReadUnsigned(3));
    default:
      return size;
    }
  }

  // MaxSize is the width of the type, and shorter big-endian payloads are valid.
  TMMDBValue ReadNumber(uint32_t Size, uint32_t MaxSize) {
    Assert(Size <= MaxSize, kUnit, __LINE__);
    return TMMDBValue(ReadUnsigned(Size));
  }

  uint64_t ReadUnsigned(size_t Count) {
    uint8_t bytes[8];
    ReadBytes(bytes, Count);
    return BigEndian(bytes, Count);
  }

  std::string ReadText(uint32_t Size) {
    // The budget is charged with the declared size before the range check, and the range check
    // comes before allocation, so a bogus size never allocates.
    FTextBytes += Size;
    if (FTextBytes > kMaxTextBytes) throw EMMDBError(std::string(kRecordTooLarge));
    CheckRange(Size);
    std::string text(Size, '\0');
    ReadBytes(reinterpret_cast<uint8_t*>(text.data()), Size);
    return text;
  }

  uint8_t ReadByte() {
    uint8_t byte;
    ReadBytes(&byte, 1);
    return byte;
  }

  // The section bounds are half-open: a read may end exactly at End but not go past it.
  void CheckRange(size_t Count) const {
    if (FCursor < FSection.Base || FCursor + Count > FSection.End) RaiseCorrupt(FCursor);
  }

  void ReadBytes(uint8_t* Buffer, size_t Count) {
    // Zero-length reads return at once, so a zero-size number never touches the stream.
    if (Count == 0) return;
    CheckRange(Count);
    FReader.ReadAt(FCursor, Buffer, Count);
    FCursor += Count;
  }

  TMMDBReader& FReader;
  const TSection FSection;
  uint64_t FCursor;
  // These budgets last for one Decode call; Get and ReadMetaData build a fresh decoder each time.
  size_t FValues = 0;
  size_t FTextBytes = 0;
};

// ---------------------------------------------------------------------------------------
// Reader

TMMDBReader::TMMDBReader(std::istream& Stream) : FStream(Stream) {
  // The order matters: ReadMetaData decodes from the section that LocateMetaData sets.
  LocateMetaData();
  ReadMetaData();
}

void TMMDBReader::LocateMetaData() {
  // The flags are cleared so that a stream left at end of file can still seek.
  FStream.clear();
  FStream.seekg(0, std::ios::end);
  const std::streamoff size = FStream.tellg();
  if (!FStream || size < 0) throw EMMDBError(std::string(kReadBeyondEnd));
  // The limit keeps every offset within the 32-bit fields, including the signed FMetaOffset.
  if (size > std::numeric_limits<int32_t>::max()) throw EMMDBError(std::string(kFileTooLarge));
  FFileSize = static_cast<uint32_t>(size);

  const uint32_t windowSize = std::min(FFileSize, kMetaDataWindow);
  const uint32_t windowStart = FFileSize - windowSize;
  std::vector<uint8_t> window(windowSize);
  ReadAt(windowStart, window.data(), windowSize);

  // The last marker that still leaves a byte behind it wins.
  const size_t markerSize = kMetaDataMarker.size();
  // Scans backwards, and because position-- tests before it decrements, the first candidate is
  // windowSize - markerSize - 1, so at least one byte follows the marker; a 100-byte window with
  // the 14-byte marker starts at 85. A window no larger than the marker skips the loop and raises.
  for (size_t position = windowSize > markerSize ? windowSize - markerSize : 0; position-- > 0;) {
    if (std::memcmp(window.data() + position, kMetaDataMarker.data(), markerSize) == 0) {
      // The metadata starts right after the marker and runs to the end of the file.
      FMetaOffset = static_cast<int32_t>(windowStart + position + markerSize);
      FMetaSection = {static_cast<uint32_t>(FMetaOffset), FFileSize};
      return;
    }
  }
  throw EMMDBError(std::string(kCannotFindMetaData));
}

uint32_t TMMDBReader::MetaDataNumber(std::string_view Key) const {
  const TMMDBValue* value = FMetaData.Find(Key);
  // The value must be a non-real integer that fits in 32 bits; a missing key raises as well.
  if (value == nullptr || value->Kind() != TMMDBValue::mvNumber || value->IsReal() ||
      value->Number() > std::numeric_limits<uint32_t>::max())
    throw EMMDBError(Format(kInvalidMetaDataValue, std::string(Key).c_str()));
  return static_cast<uint32_t>(value->Number());
}

void TMMDBReader::ReadMetaData() {
  // Pointers inside the metadata count from the metadata's own start: the data
  // section's place is not known before the metadata is read.
  FMetaData = TDecoder(*this, FMetaSection, FMetaSection.Base).Decode();
  if (FMetaData.Kind() != TMMDBValue::mvMap) throw EMMDBError(std::string(kMetaDataNotMap));

  const auto isVersion = [this](std::string_view Key, uint64_t Expected) {
    const TMMDBValue* value = FMetaData.Find(Key);
    return value != nullptr && value->Kind() == TMMDBValue::mvNumber && !value->IsReal() && value->Number() == Expected;
  };
  // Only format version 2.0 is accepted, and a real-valued version number does not count.
  if (!isVersion("binary_format_major_version", 2) || !isVersion("binary_format_minor_version", 0))
    throw EMMDBError(std::string(kUnknownDatabaseVersion));

  FNodeCount = MetaDataNumber("node_count");
  const uint32_t recordSize = MetaDataNumber("record_size");
  if (recordSize != 24 && recordSize != 28 && recordSize != 32)
    throw EMMDBError(Format(kInvalidMetaDataValue, "record_size"));
  const uint32_t protoVersion = MetaDataNumber("ip_version");
  if (protoVersion != 4 && protoVersion != 6) throw EMMDBError(Format(kInvalidMetaDataValue, "ip_version"));
  FRecordSize = static_cast<uint16_t>(recordSize);
  FProtoVersion = static_cast<uint16_t>(protoVersion);
  // Each node holds two records, so 24-bit records give 6-byte nodes, 28-bit records 7 and 32-bit
  // records 8.
  FNodeSize = FRecordSize / 4;

  // The tree and its separator must lie before the metadata marker.
  const uint64_t treeSize = static_cast<uint64_t>(FNodeCount) * FNodeSize;
  const uint64_t dataEnd = static_cast<uint64_t>(FMetaOffset) - kMetaDataMarker.size();
  // For example, 1000 nodes of 7 bytes give a 7000-byte tree, and the data section then runs from
  // 7016 up to the start of the marker. Because dataEnd is below 2^31, a tree size that passes
  // this check fits in 32 bits.
  if (FNodeCount == 0 || treeSize + kDataSectionSeparator > dataEnd)
    throw EMMDBError(Format(kInvalidMetaDataValue, "node_count"));
  FTreeSize = static_cast<uint32_t>(treeSize);
  FDataSection = {FTreeSize + kDataSectionSeparator, static_cast<uint32_t>(dataEnd)};
}

void TMMDBReader::ReadAt(uint64_t Offset, uint8_t* Buffer, size_t Count) {
  // Every read is checked against the whole file size first, before the cache is consulted.
  if (Offset + Count > FFileSize) throw EMMDBError(std::string(kReadBeyondEnd));
  if (Count == 0) return;
  // The read is served from the cached window when the whole range lies inside it.
  if (Offset >= FWindowStart && Offset + Count <= FWindowStart + FWindowLength) {
    std::memcpy(Buffer, FWindow.data() + (Offset - FWindowStart), Count);
    return;
  }
  // A small read refills the window starting at Offset, up to the window's capacity or the end of
  // the file; a read larger than the window goes straight into Buffer and leaves the cache empty.
  const bool throughWindow = Count <= FWindow.size();
  const size_t length = throughWindow ? std::min<uint64_t>(FWindow.size(), FFileSize - Offset) : Count;
  uint8_t* target = throughWindow ? FWindow.data() : Buffer;
  // The window is emptied before reading, so a failed read leaves no stale window behind.
  FWindowLength = 0;
  FStream.clear();
  FStream.seekg(static_cast<std::streamoff>(Offset));
  FStream.read(reinterpret_cast<char*>(target), static_cast<std::streamsize>(length));
  if (!FStream || static_cast<size_t>(FStream.gcount()) != length) throw EMMDBError(std::string(kReadBeyondEnd));
  if (throughWindow) {
    FWindowStart = Offset;
    FWindowLength = length;
    std::memcpy(Buffer, FWindow.data(), Count);
  }
}

std::pair<uint32_t, uint32_t> TMMDBReader::ReadNode(uint32_t Node) {
  Assert(Node < FNodeCount, kUnit, __LINE__);
  uint8_t bytes[8];
  // The tree starts at file offset 0 and is laid out node after node.
  ReadAt(static_cast<uint64_t>(Node) * FNodeSize, bytes, FNodeSize);
  return MMDBNodeRecords(bytes, FNodeSize);
}

// Follows the address's bits from the root; the result is a record value of at least
// the node count (data or nothing), or the node count when the bits run out first.
uint32_t TMMDBReader::WalkTree(const TMMDBAddress& Address) {
  uint32_t node = 0;
  if (Address.BitCount == 32 && FProtoVersion == 6) {
    // IPv4 addresses live under the first 96 zero bits of an IPv6 tree.
    for (int i = 0; i < 96; ++i) {
      // Zero bits always take the left record, and a record reached within these 96 steps is
      // returned as the result.
      node = ReadNode(node).first;
      if (node >= FNodeCount) return node;
    }
  }
  for (int bit = 0; bit < Address.BitCount; ++bit) {
    const bool right = (Address.Bytes[bit / 8] >> (7 - bit % 8)) & 1;
    const auto [left, rightRecord] = ReadNode(node);
    node = right ? rightRecord : left;
    if (node >= FNodeCount) return node;
  }
  return FNodeCount;
}

bool TMMDBReader::Get(std::string_view Value, TMMDBValue& Info) {
  const TMMDBAddress address = MMDBAddressFromText(Value);
  // An IPv4 text in an IPv6 database is allowed; only the reverse raises.
  if (address.BitCount == 128 && FProtoVersion == 4) throw EMMDBError(std::string(kIPv6InIPv4Database));
  FWindowLength = 0; // every lookup reads the file afresh
  const uint32_t record = WalkTree(address);
  if (record == FNodeCount) return false;
  // A record above the node count maps to a file offset: with 1000 nodes and a 7000-byte tree,
  // record 1020 gives offset 7020, four bytes into a data section that starts at 7016. Any offset
  // outside the section raises.
  const uint64_t offset = static_cast<uint64_t>(record) - FNodeCount + FTreeSize;
  if (offset < FDataSection.Base || offset >= FDataSection.End) RaiseCorrupt(offset);
  // Info is written only on a hit; a miss returns false and leaves Info unchanged.
  Info = TDecoder(*this, FDataSection, offset).Decode();
  return true;
}
