#pragma once

#include <unistd.h>

// A file descriptor, closed when the object goes.
class TFileDescriptor {
public:
  explicit TFileDescriptor(int Descriptor) : FDescriptor(Descriptor) {}
  ~TFileDescriptor() {
    if (FDescriptor >= 0) ::close(FDescriptor);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;

  int Get() const { return FDescriptor; }

private:
  int FDescriptor;
};
