#pragma once

#include <bpf/libbpf.h>
#include <unistd.h>

#include <memory>
#include <utility>

// Owners of what loading an eBPF program hands out: its object, an attachment, and
// plain descriptors (a mount, a cgroup), each released with its holder.
struct TBpfObjectCloser {
  void operator()(bpf_object* Object) const { bpf_object__close(Object); }
};
using TBpfObject = std::unique_ptr<bpf_object, TBpfObjectCloser>;

struct TBpfLinkDestroyer {
  void operator()(bpf_link* Link) const { bpf_link__destroy(Link); }
};
using TBpfLink = std::unique_ptr<bpf_link, TBpfLinkDestroyer>;

class TDescriptor {
public:
  TDescriptor() = default;
  explicit TDescriptor(int Descriptor) : FDescriptor(Descriptor) {}
  ~TDescriptor() {
    if (FDescriptor >= 0) close(FDescriptor);
  }
  TDescriptor(TDescriptor&& Other) noexcept : FDescriptor(std::exchange(Other.FDescriptor, -1)) {}
  TDescriptor& operator=(TDescriptor&& Other) noexcept {
    if (this != &Other) {
      TDescriptor old(std::move(*this));
      FDescriptor = std::exchange(Other.FDescriptor, -1);
    }
    return *this;
  }
  int Get() const { return FDescriptor; }

private:
  int FDescriptor = -1;
};
