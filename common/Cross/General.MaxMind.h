#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Common.Exceptions.h"

// Reader of country databases in the MaxMind DB format (version 2.0). It reads the
// file on demand through a seekable stream and keeps nothing of it but the metadata.

// A database that cannot be read, or a lookup it cannot answer.
class EMMDBError : public Exception {
public:
  using Exception::Exception;
};

// One decoded value of the data section: a map, an array, a text, a number (unsigned
// integer or real) or a Boolean. Maps keep their pairs in file order.
class TMMDBValue {
public:
  enum TKind { mvMap, mvArray, mvText, mvNumber, mvBoolean };
  using TArray = std::vector<TMMDBValue>;
  using TMap = std::vector<std::pair<std::string, TMMDBValue>>;

  TMMDBValue() = default;
  explicit TMMDBValue(bool Value) : FData(Value) {}
  explicit TMMDBValue(uint64_t Value) : FData(Value) {}
  explicit TMMDBValue(double Value) : FData(Value) {}
  explicit TMMDBValue(std::string Value) : FData(std::move(Value)) {}
  explicit TMMDBValue(TArray Value) : FData(std::move(Value)) {}
  explicit TMMDBValue(TMap Value) : FData(std::move(Value)) {}

  TKind Kind() const;
  // A number held as a real rather than as an unsigned integer.
  bool IsReal() const { return std::holds_alternative<double>(FData); }

  // Each accessor raises EMMDBError when the value is of another kind.
  bool Boolean() const;
  uint64_t Number() const;
  double Real() const; // either kind of number
  const std::string& Text() const;
  const TArray& Items() const;
  const TMap& Pairs() const;

  // The value stored under Key in a map; nullptr when absent or when this is no map.
  const TMMDBValue* Find(std::string_view Key) const;

private:
  std::variant<bool, uint64_t, double, std::string, TArray, TMap> FData;
};

// An address text read the reader's way: 4 bytes for IPv4 (BitCount 32), 16 for IPv6
// (BitCount 128), most significant byte first.
struct TMMDBAddress {
  std::array<uint8_t, 16> Bytes{};
  int BitCount = 0;
};

// Reads "a.b.c.d" or an IPv6 text. Raises EConvertError for a part that is no number
// and EMMDBError "Invalid address format" for any other text.
TMMDBAddress MMDBAddressFromText(std::string_view Text);

// The left and right records of one search-tree node of 6, 7 or 8 bytes.
std::pair<uint32_t, uint32_t> MMDBNodeRecords(const uint8_t* Node, uint32_t NodeSize);

// Not safe for concurrent use: every lookup moves the position of the one stream.
class TMMDBReader {
public:
  // Keeps the stream (the caller's, which must outlive the reader) and reads the
  // metadata; raises EMMDBError when the file is no readable database.
  explicit TMMDBReader(std::istream& Stream);
  TMMDBReader(const TMMDBReader&) = delete;
  TMMDBReader& operator=(const TMMDBReader&) = delete;

  // Looks up an address text. When the tree holds a data record for it, Info receives
  // the decoded record and the result is true; otherwise Info is untouched.
  bool Get(std::string_view Value, TMMDBValue& Info);

  const TMMDBValue& MetaData() const { return FMetaData; }
  uint32_t NodeCount() const { return FNodeCount; }
  uint16_t RecordSize() const { return FRecordSize; }
  uint16_t ProtoVersion() const { return FProtoVersion; }

private:
  // A part of the file that values are decoded from: pointers count from Base, and
  // every byte read must lie in [Base, End).
  struct TSection {
    uint32_t Base = 0;
    uint32_t End = 0;
  };
  class TDecoder;

  void LocateMetaData();
  void ReadMetaData();
  uint32_t MetaDataNumber(std::string_view Key) const;
  std::pair<uint32_t, uint32_t> ReadNode(uint32_t Node);
  uint32_t WalkTree(const TMMDBAddress& Address);
  void ReadAt(uint64_t Offset, uint8_t* Buffer, size_t Count);

  std::istream& FStream;
  int32_t FMetaOffset = 0;
  TMMDBValue FMetaData;
  uint32_t FNodeCount = 0;
  uint32_t FNodeSize = 0;
  uint32_t FTreeSize = 0;
  uint16_t FRecordSize = 0;
  uint16_t FProtoVersion = 0;
  uint32_t FFileSize = 0;
  TSection FDataSection; // between the tree's separator and the metadata marker
  TSection FMetaSection; // from the metadata map to the end of the file

  // The bytes read last, so that decoding a record does not seek for every value.
  std::array<uint8_t, 4096> FWindow{};
  uint64_t FWindowStart = 0;
  size_t FWindowLength = 0;
};
