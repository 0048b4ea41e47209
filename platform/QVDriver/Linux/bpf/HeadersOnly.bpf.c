// Tells the packet filter's rules which packets may be queued as short copies (their
// headers only): those of the TCP and UDP connections in headers_only, which the
// library fills with each allowed connection's addresses and ports, in both
// orientations. Runs as a socket filter on packets that start at their IP header;
// returns 1 for a packet to copy short, 0 for one to copy whole. Fragments, IPv6
// packets with extension headers and anything not in the map are copied whole.
//
// A second program, note_packet_socket, notes the socket that sends each outbound
// packet (its cookie) under the packet's addresses and ports, in packet_sockets, and
// matches nothing. A packet held in a queue keeps its socket from being destroyed, yet
// a socket closed right after it sent can no longer be looked up by its addresses:
// the note still names it, and with it its process.

#include <linux/bpf.h>
// After linux/bpf.h, whose types the helpers use.
#include <bpf/bpf_helpers.h>

#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

struct connection_key {
  __u8 source[16]; /* IPv4: the first 4 bytes, the rest 0 */
  __u8 destination[16];
  __u16 source_port; /* network byte order */
  __u16 destination_port;
  __u8 protocol;
  __u8 ip_version;
  __u8 padding[2];
};

/* Entries are made as connections are allowed, not all at once when the map is made
   (a handle is opened at every change of mode): its user keeps their number bounded.
   Two per connection (both orientations): 65536 connections, as many as four callers
   that each allow up to 16384. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 131072);
  __type(key, struct connection_key);
  __type(value, __u8);
} headers_only SEC(".maps");

static __always_inline int is_transport(__u8 protocol) { return protocol == IPPROTO_TCP || protocol == IPPROTO_UDP; }

/* Sockets of outbound packets by their connection: written by the kernel, read by the library. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct connection_key);
  __type(value, __u64); /* socket cookie */
} packet_sockets SEC(".maps");

/* The packet's connection as it carries it; 0 when it is none the programs tell. */
static __always_inline int connection_of(struct __sk_buff* skb, struct connection_key* key) {
  __u8 first = 0;
  __u32 transport;
  if (bpf_skb_load_bytes(skb, 0, &first, 1) != 0) return 0;
  key->ip_version = first >> 4;
  if (key->ip_version == 4) {
    __u8 header[20];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    /* Any fragment (more to come, or an offset) may lack the ports. */
    if ((header[6] & 0x3f) != 0 || header[7] != 0) return 0;
    key->protocol = header[9];
    __builtin_memcpy(key->source, header + 12, 4);
    __builtin_memcpy(key->destination, header + 16, 4);
    transport = (first & 0x0f) * 4;
  } else if (key->ip_version == 6) {
    __u8 header[40];
    if (bpf_skb_load_bytes(skb, 0, header, sizeof(header)) != 0) return 0;
    key->protocol = header[6];
    __builtin_memcpy(key->source, header + 8, 16);
    __builtin_memcpy(key->destination, header + 24, 16);
    transport = 40;
  } else {
    return 0;
  }
  if (!is_transport(key->protocol)) return 0;
  __u16 ports[2];
  if (bpf_skb_load_bytes(skb, transport, ports, sizeof(ports)) != 0) return 0;
  key->source_port = ports[0];
  key->destination_port = ports[1];
  return 1;
}

SEC("socket")
int copy_headers_only(struct __sk_buff* skb) {
  struct connection_key key = {};
  if (!connection_of(skb, &key)) return 0;
  return bpf_map_lookup_elem(&headers_only, &key) ? 1 : 0;
}

SEC("socket")
int note_packet_socket(struct __sk_buff* skb) {
  struct connection_key key = {};
  __u64 cookie = bpf_get_socket_cookie(skb);
  if (cookie == 0 || !connection_of(skb, &key)) return 0;
  __u64* noted = bpf_map_lookup_elem(&packet_sockets, &key);
  if (!noted || *noted != cookie) bpf_map_update_elem(&packet_sockets, &key, &cookie, BPF_ANY);
  return 0;
}

char LICENSE[] SEC("license") = "GPL";
