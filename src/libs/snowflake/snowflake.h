// Record ids: 53-bit, time-ordered, unique per process and, through the node
// number, across the machines of one deployment.
//
// Layout before the cut to 53 bits: milliseconds since kEpochMs << 22, the
// 10-bit node number << 12, a 12-bit sequence within the millisecond. The cut
// keeps 31 bits of time, so ids wrap about every 24.8 days; they fit in a
// double exactly, which is why the cut is there at all.
//
// The node number comes from the machine's first private IPv4 address. A
// machine without one still gets ids: its node number is then derived from
// the host name and its first other address (a warning says so once), which
// is stable across restarts but may collide with another machine's.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::snowflake {

inline constexpr int64_t kEpochMs = 1288834974657;     // 2010-11-04 01:42:54.657 UTC
inline constexpr uint64_t kIdMask = 9007199254740991;  // 2^53 - 1
inline constexpr int kNodeBits = 10;
inline constexpr int kSequenceBits = 12;
inline constexpr uint32_t kMaxNode = (1u << kNodeBits) - 1;
inline constexpr uint32_t kMaxSequence = (1u << kSequenceBits) - 1;

// One address of a network interface: 4 bytes (IPv4) or 16 (IPv6).
struct InterfaceAddress {
  std::string Interface;
  std::vector<uint8_t> IP;
};

// Every interface address of this machine, in the system's order.
std::vector<InterfaceAddress> SystemAddresses();

// The node number of the first non-loopback address in 10.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16 (IPv4-mapped IPv6 counts):
// (third byte & 3) * 256 + fourth byte.
std::optional<uint32_t> PrivateIPv4Node(const std::vector<InterfaceAddress>& addrs);

// The node number used when there is no private IPv4 address: low bits of a
// hash of the host name and the first non-loopback address.
uint32_t FallbackNode(std::string_view hostname, const std::vector<InterfaceAddress>& addrs);

struct Options {
  // Defaults: SystemAddresses, gethostname and the system clock.
  std::function<std::vector<InterfaceAddress>()> addresses;
  std::function<std::string()> hostname;
  // Milliseconds since the Unix epoch.
  std::function<int64_t()> clockMs;
};

// The parts of an id (time in milliseconds since kEpochMs, modulo 2^31).
struct IdParts {
  uint64_t timeMs;
  uint32_t node;
  uint32_t sequence;
};
IdParts Decompose(uint64_t id);

class Generator {
 public:
  explicit Generator(Options options = {});

  // Thread-safe. Strictly increasing for one generator (until the time part
  // wraps), also when the clock steps backwards.
  uint64_t Next();

  uint32_t Node() const { return node_; }
  // False when the node number came from the fallback.
  bool NodeFromPrivateAddress() const { return fromPrivate_; }

 private:
  int64_t elapsedMs() const;

  std::function<int64_t()> clock_;
  uint32_t node_ = 0;
  bool fromPrivate_ = false;

  std::mutex mu_;
  int64_t lastMs_ = -1;
  uint32_t sequence_ = 0;
};

// The process-wide generator, created on first use.
Generator& Default();
// Default().Next() and its decimal text.
uint64_t NextID();
std::string NextIDString();

}  // namespace tarvo::snowflake
