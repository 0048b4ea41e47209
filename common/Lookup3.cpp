#include "Lookup3.h"

#include <bit>

namespace {

constexpr uint32_t Seed = 0xdeadbeef;

// Four bytes from P as a little-endian word.
uint32_t Word(const uint8_t* P) {
  return uint32_t{P[0]} | uint32_t{P[1]} << 8 | uint32_t{P[2]} << 16 | uint32_t{P[3]} << 24;
}

void Mix(uint32_t& A, uint32_t& B, uint32_t& C) {
  A -= C, A ^= std::rotl(C, 4), C += B;
  B -= A, B ^= std::rotl(A, 6), A += C;
  C -= B, C ^= std::rotl(B, 8), B += A;
  A -= C, A ^= std::rotl(C, 16), C += B;
  B -= A, B ^= std::rotl(A, 19), A += C;
  C -= B, C ^= std::rotl(B, 4), B += A;
}

void Final(uint32_t& A, uint32_t& B, uint32_t& C) {
  C ^= B, C -= std::rotl(B, 14);
  A ^= C, A -= std::rotl(C, 11);
  B ^= A, B -= std::rotl(A, 25);
  C ^= B, C -= std::rotl(B, 16);
  A ^= C, A -= std::rotl(C, 4);
  B ^= A, B -= std::rotl(A, 14);
  C ^= B, C -= std::rotl(B, 24);
}

} // namespace

uint32_t HashLittle(std::span<const uint8_t> Key, uint32_t InitVal) {
  // The length enters the seed modulo 2^32, as the original's 32-bit arithmetic has it.
  uint32_t a = Seed + static_cast<uint32_t>(Key.size()) + InitVal;
  uint32_t b = a;
  uint32_t c = a;
  const uint8_t* k = Key.data();
  size_t length = Key.size();
  // Every block but the last goes through Mix; the last one (1 to 12 bytes) through Final.
  while (length > 12) {
    a += Word(k);
    b += Word(k + 4);
    c += Word(k + 8);
    Mix(a, b, c);
    k += 12;
    length -= 12;
  }
  if (length == 0) return c;
  // The tail, zero-padded to 12 bytes.
  uint8_t tail[12] = {};
  for (size_t i = 0; i < length; ++i)
    tail[i] = k[i];
  a += Word(tail);
  b += Word(tail + 4);
  c += Word(tail + 8);
  Final(a, b, c);
  return c;
}
