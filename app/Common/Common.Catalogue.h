#pragma once

#include <cstdint>

#include "Common.Shaping.h"
#include "Common.Streaming.h"

// The payload of every command: the names of its request and reply elements,
// their nesting and value types. Both programs write and read the payloads with
// these names only.
//
// Value types: b Boolean, i signed 32-bit, c unsigned 32-bit, u unsigned 64-bit,
// s string, d date, f a flow history's text (TFlowInfo::GetAsString). A list is a
// container holding one "item" per entry; the console reads entries by position.
// A missing element reads as its type's default.
//
// Widths where writer and reader differ: pid is written c and read as signed 64-bit
// of which the low 32 bits count (ReadPid); ctrl-type, mstarts and the usage type
// are written c in requests and read as signed 32-bit of which the low byte is kept,
// as are ctrl-type and priority wherever they are read (ReadLowByte, ReadCtrlType,
// ReadPriority).
//
// XmlSessionSetup       R: -
//                       A: version s, nodename s, settings{filtered b, mstarts i},
//                          limits{ctrl-type i, recv-limit i, send-limit i, recv-delay i, send-delay i}
// XmlGetProcessTable    R: online b
//                       A: process[item{pid c, row u, name s, desc s, service b, critical b, connected b,
//                          recv-bytes u, send-bytes u, recv-flow f (optional), send-flow f (optional),
//                          ctrl-type i, priority i, recv-limit i, send-limit i, recv-delay i, send-delay i,
//                          pinned b, skipped b}]
// XmlGetProcessIcon     R: filename s, iconsize i
//                       A: icon s (Base64 of an .ico file in 76-character lines)
// XmlGetConnections     R: pid c
//                       A: connection[item{hash u, remote s, location s, address s, outbound b,
//                          recv-flow f (optional), send-flow f (optional), recv-bytes u, send-bytes u}]
// XmlSetProcessLimit    R: pid c, recv-limit i, send-limit i, recv-delay i, send-delay i, ctrl-type c
// XmlSetSettings        R: filtered b, mstarts c, password s
// XmlSetProcessPriority R: pid c, priority i
// XmlGetLargeFlow       R: type s ("h", "p" or "c"), pid c (with "p"), hash u (with "c")
//                       A: recv-flow f, send-flow f (two-hour histories)
// XmlEndProcess         R: pid c
// XmlGetProcessUsage    R: type c (TUsageType), df d, dt d
//                       A: usage[item{row u, flags i, filedesc s, filename s, recv-total u, send-total u}]
// XmlGetUsageByDate     R: type c, df d, dt d, row u
//                       A: usage[item{date d, recv-total u, send-total u}]
// XmlGetUsageByHour     R: date d, row u
//                       A: usage[item{hour i, recv-total u, send-total u}]
// XmlGetAutoBlock       R: -
//                       A: autoblock[item{filename s, status b}]
// XmlSetProcessPinned   R: pid c, pinned b
// XmlAddAutoBlock       R: filename s
// XmlDelAutoBlock       R: filename s
// XmlSetProcessSkipped  R: pid c, skipped b
// XmlResetUsage         R: -
// XmlSetDeviceLimit     R: recv-limit i, send-limit i, recv-delay i, send-delay i, ctrl-type c
// Commands without an A line reply with the envelope only.

// Session and settings.
inline constexpr char NodeVersion[] = "version";
inline constexpr char NodeNodename[] = "nodename";
inline constexpr char NodeSettings[] = "settings";
inline constexpr char NodeFiltered[] = "filtered";
inline constexpr char NodeMStarts[] = "mstarts";
inline constexpr char NodePassword[] = "password";

// Controls of a process or of the whole computer.
inline constexpr char NodeLimits[] = "limits";
inline constexpr char NodeCtrlType[] = "ctrl-type";
inline constexpr char NodePriority[] = "priority";
inline constexpr char NodeRecvLimit[] = "recv-limit";
inline constexpr char NodeSendLimit[] = "send-limit";
inline constexpr char NodeRecvDelay[] = "recv-delay";
inline constexpr char NodeSendDelay[] = "send-delay";
inline constexpr char NodePinned[] = "pinned";
inline constexpr char NodeSkipped[] = "skipped";

// Lists: the container of every entry.
inline constexpr char NodeItem[] = "item";

// Processes.
inline constexpr char NodeOnline[] = "online";
inline constexpr char NodeProcess[] = "process";
inline constexpr char NodePid[] = "pid";
inline constexpr char NodeRow[] = "row";
inline constexpr char NodeName[] = "name";
inline constexpr char NodeDesc[] = "desc";
inline constexpr char NodeService[] = "service";
inline constexpr char NodeCritical[] = "critical";
inline constexpr char NodeConnected[] = "connected";
inline constexpr char NodeFilename[] = "filename";
inline constexpr char NodeIconSize[] = "iconsize";
inline constexpr char NodeIcon[] = "icon";

// Traffic of a process or connection.
inline constexpr char NodeRecvBytes[] = "recv-bytes";
inline constexpr char NodeSendBytes[] = "send-bytes";
inline constexpr char NodeRecvFlow[] = "recv-flow";
inline constexpr char NodeSendFlow[] = "send-flow";

// Connections.
inline constexpr char NodeConnection[] = "connection";
inline constexpr char NodeHash[] = "hash";
inline constexpr char NodeRemote[] = "remote";
inline constexpr char NodeLocation[] = "location";
inline constexpr char NodeAddress[] = "address";
inline constexpr char NodeOutbound[] = "outbound";

// Large flows and usage reports: what a request asks for.
inline constexpr char NodeType[] = "type";

// Usage reports.
inline constexpr char NodeUsage[] = "usage";
inline constexpr char NodeFlags[] = "flags";
inline constexpr char NodeFileDesc[] = "filedesc";
inline constexpr char NodeRecvTotal[] = "recv-total";
inline constexpr char NodeSendTotal[] = "send-total";
inline constexpr char NodeDateFrom[] = "df";
inline constexpr char NodeDateTo[] = "dt";
inline constexpr char NodeDate[] = "date";
inline constexpr char NodeHour[] = "hour";

// Automatic blocking.
inline constexpr char NodeAutoBlock[] = "autoblock";
// In an automatic-block entry: whether its file or folder exists now.
inline constexpr char NodeStatus[] = "status";

// The "type" of a large-flow request (exact, case-sensitive).
inline constexpr char LargeFlowHost[] = "h";       // sums over all processes
inline constexpr char LargeFlowProcess[] = "p";    // one process, by "pid"
inline constexpr char LargeFlowConnection[] = "c"; // one connection, by "hash"

// The "type" of a usage request: the period it covers.
enum TUsageType : std::uint8_t {
  utCurrentMonth = 0,  // the current accounting month
  utPreviousMonth = 1, // the accounting month before it
  utCurrentYear = 2,   // the current calendar year
  utAllTime = 3,       // every stored date
  utDateRange = 4,     // the dates "df" to "dt", both included
};

// A process identifier: read as signed 64-bit, of which the low 32 bits count.
std::uint32_t ReadPid(const TXMLReader& Reader);
// A value kept in one byte (control type, priority, month start, usage type): read
// as signed 32-bit, of which the low byte is kept.
std::uint8_t ReadLowByte(const TXMLReader& Reader, const char* Name);
TCtrlType ReadCtrlType(const TXMLReader& Reader);
TPriority ReadPriority(const TXMLReader& Reader);
