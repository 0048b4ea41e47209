// Reports every watched process that replaces its program (exec): the process
// identifier goes to a ring buffer that the service drains, and a report that finds the
// buffer full is counted instead. The service watches the processes of its table, so
// that the execs of new processes (a fork and exec, most of a busy computer's) wake it
// not at all; when its list cannot take one more, it has every exec reported. A raw
// tracepoint needs no tracing file system, which a service started in a network
// namespace of its own lacks. The ids are those of the service's PID namespace: the
// service loads one of the two programs below.

#include <linux/bpf.h>
// After linux/bpf.h, whose types the helpers use.
#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} exec_events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u64); /* reports lost so far */
} lost_exec_events SEC(".maps");

/* How many reports the ring buffer has taken, counted once each is in it: a reader that
   sees the count grow finds those reports there. The service maps it into its memory and
   reads it before it decides each batch of packets; the process has not run its new
   program yet when its report is counted. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_MMAPABLE);
  __type(key, __u32);
  __type(value, __u64);
} exec_reports SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 65536);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32); /* process identifier */
  __type(value, __u8);
} watched_processes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, __u32); /* not 0: report every exec */
} report_every_exec SEC(".maps");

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

static __always_inline void report(__u32 pid) {
  __u32 first = 0;
  __u32* every = bpf_map_lookup_elem(&report_every_exec, &first);
  if (!(every && *every) && !bpf_map_lookup_elem(&watched_processes, &pid)) return;
  if (bpf_ringbuf_output(&exec_events, &pid, sizeof(pid), 0) != 0) {
    __u64* lost = bpf_map_lookup_elem(&lost_exec_events, &first);
    if (lost) __sync_fetch_and_add(lost, 1);
    return;
  }
  __u64* reports = bpf_map_lookup_elem(&exec_reports, &first);
  if (reports) __sync_fetch_and_add(reports, 1);
}

/* Process ids as the initial PID namespace numbers them. */
SEC("raw_tp/sched_process_exec")
int report_exec(void* ctx) {
  report(bpf_get_current_pid_tgid() >> 32);
  return 0;
}

/* Process ids as the PID namespace named in pid_namespace numbers them (the service's
   own, in a container); a process outside it has none there and is left out. */
SEC("raw_tp/sched_process_exec")
int report_exec_in_namespace(void* ctx) {
  __u32 key = 0;
  struct pid_namespace_id* id = bpf_map_lookup_elem(&pid_namespace, &key);
  struct bpf_pidns_info ids;
  if (id && bpf_get_ns_current_pid_tgid(id->device, id->inode, &ids, sizeof(ids)) == 0) report(ids.tgid);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
