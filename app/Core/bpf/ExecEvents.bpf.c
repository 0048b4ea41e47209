// Reports every process that replaces its program (exec): the process identifier
// goes to a ring buffer that the service drains. A raw tracepoint needs no tracing
// file system, which a service started in a network namespace of its own lacks.

#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 256 * 1024);
} exec_events SEC(".maps");

SEC("raw_tp/sched_process_exec")
int report_exec(void *ctx) {
  __u32 pid = bpf_get_current_pid_tgid() >> 32;
  bpf_ringbuf_output(&exec_events, &pid, sizeof(pid), 0);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
