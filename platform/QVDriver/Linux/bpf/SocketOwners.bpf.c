// Records which process creates each TCP and UDP socket, keyed by the socket's
// cookie, so that a connection that ends before anyone looks can still be
// attributed to its process. Runs for every socket created in the cgroup tree.
// Process ids are recorded as the PID namespace of the reader sees them: in the
// initial namespace as the kernel numbers them (record_socket_owner), elsewhere
// through the namespace named in pid_namespace (record_socket_owner_in_namespace),
// which leaves out processes of other namespaces; the reader loads one of the two.

#include <linux/bpf.h>
// After linux/bpf.h, whose types the helpers use.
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

struct pid_namespace_id {
  __u64 device; /* of the namespace file system, as the kernel numbers devices */
  __u64 inode;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct pid_namespace_id);
} pid_namespace SEC(".maps");

static __always_inline int is_watched(struct bpf_sock* sk) {
  return (sk->family == AF_INET || sk->family == AF_INET6) &&
         (sk->protocol == IPPROTO_TCP || sk->protocol == IPPROTO_UDP);
}

static __always_inline void record(struct bpf_sock* sk, __u32 pid) {
  __u64 cookie = bpf_get_socket_cookie(sk);
  bpf_map_update_elem(&socket_owners, &cookie, &pid, BPF_ANY);
}

SEC("cgroup/sock_create")
int record_socket_owner(struct bpf_sock* sk) {
  if (is_watched(sk)) record(sk, bpf_get_current_pid_tgid() >> 32);
  return 1; /* never refuse a socket */
}

SEC("cgroup/sock_create")
int record_socket_owner_in_namespace(struct bpf_sock* sk) {
  __u32 key = 0;
  struct pid_namespace_id* id = bpf_map_lookup_elem(&pid_namespace, &key);
  struct bpf_pidns_info ids;
  /* A process of another namespace has no id here: the reader finds it by inode. */
  if (id && is_watched(sk) && bpf_get_ns_current_pid_tgid(id->device, id->inode, &ids, sizeof(ids)) == 0)
    record(sk, ids.tgid);
  return 1;
}

char LICENSE[] SEC("license") = "GPL";
