#include "libs/workerspool/workerspool.h"

#include <cstdint>
#include <random>

#include "libs/utf8/ascii.h"

namespace tarvo::workerspool {

std::string NewUUID() {
  // Worker ids only have to tell workers apart in logs.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t hi = gen();
  uint64_t lo = gen();
  unsigned char b[16];
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<unsigned char>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<unsigned char>(lo >> (56 - 8 * i));
  }
  return ascii::UUIDv4Text(b);
}

}  // namespace tarvo::workerspool
