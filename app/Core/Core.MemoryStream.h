#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A growable byte stream in memory. Writes append; Clear empties it. The buffer
// grows by doubling and is released only when the stream goes.
class TMemoryStream {
public:
  TMemoryStream() = default;
  virtual ~TMemoryStream() = default;
  TMemoryStream(const TMemoryStream&) = delete;
  TMemoryStream& operator=(const TMemoryStream&) = delete;

  const uint8_t* Memory() const { return FMemory.get(); }
  uint8_t* Memory() { return FMemory.get(); }
  size_t Size() const { return FSize; }
  size_t Capacity() const { return FCapacity; }

  // Appends Count bytes; returns where they landed in the buffer.
  uint8_t* Write(const void* Buffer, size_t Count);
  // Size := 0, then capacity := 0.
  void Clear();
  // Grows or shrinks the buffer (never below the size); 0 releases it.
  virtual void SetCapacity(size_t NewCapacity);

private:
  std::unique_ptr<uint8_t[]> FMemory;
  size_t FSize = 0;
  size_t FCapacity = 0;
};

// A memory stream that keeps its buffer when cleared, so that a thread building one
// batch after another allocates only while the buffer still grows.
class TMemoryStreamEx final : public TMemoryStream {
public:
  ~TMemoryStreamEx() override { FPermitZeroCapacity = true; }

  // A request for capacity 0 is ignored unless FPermitZeroCapacity is set.
  void SetCapacity(size_t NewCapacity) override;

private:
  bool FPermitZeroCapacity = false;
};
