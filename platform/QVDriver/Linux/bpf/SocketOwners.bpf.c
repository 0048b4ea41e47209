// Records which process creates each TCP and UDP socket, keyed by the socket's
// cookie, so that a connection that ends before anyone looks can still be
// attributed to its process. Runs for every socket created in the cgroup tree.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#define AF_INET 2
#define AF_INET6 10
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 262144);
  __type(key, __u64);   /* socket cookie */
  __type(value, __u32); /* process id */
} socket_owners SEC(".maps");

SEC("cgroup/sock_create")
int record_socket_owner(struct bpf_sock *sk) {
  if ((sk->family == AF_INET || sk->family == AF_INET6) &&
      (sk->protocol == IPPROTO_TCP || sk->protocol == IPPROTO_UDP)) {
    __u64 cookie = bpf_get_socket_cookie(sk);
    __u32 pid = bpf_get_current_pid_tgid() >> 32;
    bpf_map_update_elem(&socket_owners, &cookie, &pid, BPF_ANY);
  }
  return 1; /* never refuse a socket */
}

char LICENSE[] SEC("license") = "GPL";
