/*
 * Reads values whose written width differs from the kept one, keeping the low bits by cast: a pid
 * of 2^32 + 5 reads as 5, and a one-byte field of 257 reads as 1.
 */
#include "Common.Catalogue.h"

std::uint32_t ReadPid(const TXMLReader& Reader) { return static_cast<std::uint32_t>(Reader.ReadInt64(NodePid)); }

std::uint8_t ReadLowByte(const TXMLReader& Reader, const char* Name) {
  return static_cast<std::uint8_t>(Reader.ReadInteger(Name));
}

TCtrlType ReadCtrlType(const TXMLReader& Reader) { return static_cast<TCtrlType>(ReadLowByte(Reader, NodeCtrlType)); }

TPriority ReadPriority(const TXMLReader& Reader) { return static_cast<TPriority>(ReadLowByte(Reader, NodePriority)); }
