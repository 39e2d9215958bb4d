/*
 * Draws the process's hash keys once, joining two 32-bit random draws into each 64-bit key.
 */
#include "libs/parquetlib/dictionary.h"

#include <random>

namespace tarvo::parquet {

const HashKeys& ProcessHashKeys() {
  static const HashKeys keys = [] {
    std::random_device rd;
    HashKeys k;
    for (auto& v : k.k) v = (uint64_t{rd()} << 32) ^ rd();
    return k;
  }();
  return keys;
}

}  // namespace tarvo::parquet
