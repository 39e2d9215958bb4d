/*
 * Builds 53-bit record ids from a clock, a node number and a counter. The constructor settles the
 * node number once: it lists the interface addresses, takes the first private IPv4 one, and
 * otherwise hashes the host name with an address. Next then runs under a mutex, where the last
 * millisecond used and the sequence together decide the next id. NextID and NextIDString go
 * through one shared generator, while Decompose splits an id back into its fields.
 */
#include "libs/snowflake/snowflake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "libs/log/log.h"

namespace tarvo::snowflake {
namespace {

// The IPv4 form of an address, if it has one.
std::optional<std::array<uint8_t, 4>> to4(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) return std::array<uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  if (ip.size() == 16 && std::memcmp(ip.data(), mapped, 12) == 0) {
    return std::array<uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
  }
  return std::nullopt;
}

// An empty address yields false here, so callers that need real bytes test for emptiness
// themselves.
bool isLoopback(const std::vector<uint8_t>& ip) {
  if (auto v4 = to4(ip)) return (*v4)[0] == 127;
  if (ip.size() == 16) {
    for (int i = 0; i < 15; ++i) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

bool isPrivate(const std::array<uint8_t, 4>& a) {
  // The mask accepts second bytes 16 to 31: 172.20 passes since 20 & 0xF0 is 16, while 172.32
  // gives 32 and fails.
  return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// Any length other than 4 or 16 leaves the buffer zeroed and gives an empty string.
std::string ipText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::string systemHostname() {
  char buf[256] = {};
  // The last byte is held back so that a truncated name still ends in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

int64_t systemClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<InterfaceAddress> SystemAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failed listing looks like a machine without addresses, which sends the constructor to the
  // fallback node.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface can be listed without an address.
    if (!p->ifa_addr) continue;
    InterfaceAddress a;
    a.Interface = p->ifa_name ? p->ifa_name : "";
    if (p->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      // The address is in network order, so its bytes copy out in the order they are written.
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.IP.assign(b, b + 4);
    } else if (p->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.IP.assign(b, b + 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

std::optional<uint32_t> PrivateIPv4Node(const std::vector<InterfaceAddress>& addrs) {
  for (const auto& a : addrs) {
    if (isLoopback(a.IP)) continue;
    auto v4 = to4(a.IP);
    if (!v4 || !isPrivate(*v4)) continue;
    return static_cast<uint32_t>(((*v4)[2] & 3) << 8 | (*v4)[3]);
  }
  return std::nullopt;
}

uint32_t FallbackNode(std::string_view hostname, const std::vector<InterfaceAddress>& addrs) {
  // FNV-1a: small, stable across builds and platforms, good enough spread
  // for 10 bits.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(hostname);
  mix("|");
  for (const auto& a : addrs) {
    // Only the first usable address is mixed in, so a change in interface order can change the
    // node number.
    if (isLoopback(a.IP) || a.IP.empty()) continue;
    mix(std::string_view(reinterpret_cast<const char*>(a.IP.data()), a.IP.size()));
    break;
  }
  // Fold the high bits in: the low bits of FNV alone follow the last bytes.
  return static_cast<uint32_t>((h ^ (h >> 32) ^ (h >> 20)) & kMaxNode);
}

IdParts Decompose(uint64_t id) {
  // Id 4198405 is 1 << 22 | 1 << 12 | 5, giving time 1, node 1 and sequence 5.
  return IdParts{id >> (kNodeBits + kSequenceBits),
                 static_cast<uint32_t>(id >> kSequenceBits) & kMaxNode,
                 static_cast<uint32_t>(id) & kMaxSequence};
}

Generator::Generator(Options options) : clock_(std::move(options.clockMs)) {
  if (!clock_) clock_ = systemClockMs;
  auto addrs = options.addresses ? options.addresses() : SystemAddresses();
  if (auto node = PrivateIPv4Node(addrs)) {
    node_ = *node;
    fromPrivate_ = true;
    return;
  }
  std::string host = options.hostname ? options.hostname() : systemHostname();
  node_ = FallbackNode(host, addrs);
  std::string first;
  for (const auto& a : addrs) {
    if (!isLoopback(a.IP) && !a.IP.empty()) {
      first = ipText(a.IP);
      break;
    }
  }
  log::Warn()
      .Str("host", host)
      .Str("address", first)
      .Uint("node", node_)
      .Msg("no private ip address: record id node number derived from the host name");
}

int64_t Generator::elapsedMs() const {
  int64_t t = clock_() - kEpochMs;
  // Never negative, so the first call to Next always finds a time above the initial lastMs_ of -1
  // and starts at sequence 0.
  return t < 0 ? 0 : t;
}

uint64_t Generator::Next() {
  // Held during the wait below too, so other callers queue until the new millisecond is claimed.
  std::lock_guard<std::mutex> lock(mu_);
  int64_t now = elapsedMs();
  // A clock that steps backwards keeps us on the last millisecond used, so
  // ids never repeat or go down.
  if (now < lastMs_) now = lastMs_;
  if (now == lastMs_) {
    // After 4095 the mask brings the sequence back to 0, which marks the millisecond as full.
    sequence_ = (sequence_ + 1) & kMaxSequence;
    if (sequence_ == 0) {
      // This millisecond is used up: wait for the next one. When the clock
      // is behind the last millisecond used, waiting could take as long as
      // the step back, so move on without it.
      for (;;) {
        int64_t t = elapsedMs();
        if (t > lastMs_) {
          now = t;
          break;
        }
        if (t < lastMs_) {
          now = lastMs_ + 1;
          break;
        }
        std::this_thread::yield();
      }
    }
  } else {
    sequence_ = 0;
  }
  lastMs_ = now;
  uint64_t id = static_cast<uint64_t>(now) << (kNodeBits + kSequenceBits) |
                static_cast<uint64_t>(node_) << kSequenceBits | sequence_;
  return id & kIdMask;
}

Generator& Default() {
  static Generator g;
  return g;
}

uint64_t NextID() { return Default().Next(); }

std::string NextIDString() { return std::to_string(NextID()); }

}  // namespace tarvo::snowflake
