#pragma once
// Where and how the benchmark's animator writes its frame counter on the screen: a row of square
// blocks at the top left, 16 bits of the counter followed by the same 16 bits inverted, white for 1.
// A reader that finds a block pair that does not match knows it has read a damaged frame.

#include <cstdint>

namespace korventa::bench {

struct FrameCounterCode {
  static constexpr int kBits = 16;
  int left = 40;
  int top = 40;
  int size = 48;  // screen pixels per block side; 36 in a 1920-wide video of a 2560-wide screen

  struct Block {
    int x;
    int y;
    int size;
  };
  int blocks() const { return 2 * kBits; }
  Block block(int index) const { return Block{left + index * size, top, size}; }
  bool isSet(std::uint32_t counter, int index) const {
    const bool bit = ((counter >> (index % kBits)) & 1u) != 0;
    return index < kBits ? bit : !bit;
  }
};

}  // namespace korventa::bench
