// A program of its own name for the main-road test: connects to ADDRESS PORT over TCP
// and sends RATE bytes a second, in ten slices a second, until it is ended.
// Exit status 2 when the connection fails or breaks, 1 on wrong arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ADDRESS PORT RATE\n", argv[0]);
    return 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &address.sin_addr) != 1) return 1;
  const long rate = std::atol(argv[3]);
  if (rate <= 0) return 1;

  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0 || connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 2;
  }
  constexpr int SlicesPerSecond = 10;
  const std::vector<char> slice(static_cast<size_t>(rate / SlicesPerSecond), 'q');
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    size_t sent = 0;
    while (sent < slice.size()) {
      const ssize_t written = send(descriptor, slice.data() + sent, slice.size() - sent, MSG_NOSIGNAL);
      if (written <= 0) return 2;
      sent += static_cast<size_t>(written);
    }
    next += std::chrono::milliseconds(1000 / SlicesPerSecond);
    std::this_thread::sleep_until(next);
  }
}
