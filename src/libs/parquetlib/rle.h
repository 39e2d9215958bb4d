// The run-length / bit-packed hybrid encoding the columnar file uses for
// repetition and definition levels and for dictionary indices.
//
// A stream is a sequence of runs, each introduced by a ULEB128 header:
//  - header = count << 1: a repeated run, then the value in
//    ceil(bitWidth / 8) little-endian bytes;
//  - header = groups << 1 | 1: groups × 8 values bit-packed, least
//    significant bit first, bitWidth bits each.
// Only the last bit-packed group may carry padding; a reader knows the number
// of values from the page header.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarvo::parquet {

// The number of bits needed for values up to maxValue (0 for 0).
int BitWidth(uint64_t maxValue);

// Appends the hybrid encoding of values (each below 2^bitWidth) to out.
// Runs of eight or more equal values become repeated runs; the rest is
// bit-packed in groups of eight.
void AppendHybrid(std::span<const uint32_t> values, int bitWidth, std::string& out);
void AppendHybrid(std::span<const uint8_t> values, int bitWidth, std::string& out);

// ULEB128.
void AppendVarint(uint64_t v, std::string& out);

}  // namespace tarvo::parquet
