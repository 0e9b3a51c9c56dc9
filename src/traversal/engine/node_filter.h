// A 256-bit summary of the nodes on a path, used to skip most parent-chain walks.
//
// Each node sets two bits: bit n mod 256 and bit h >> 24 of the multiplicative hash
// h = n * 0x9E3779B1 (mod 2^32). A node whose two bits are not both set is certainly not on the
// path; when both are set the path has to be walked to be sure.
#pragma once

#include <array>
#include <cstdint>

namespace qv {

class NodeFilter {
 public:
  static NodeFilter of(std::uint32_t node) {
    NodeFilter f;
    f.add(node);
    return f;
  }

  void add(std::uint32_t node) {
    const Bits b = bits(node);
    words_[b.word1] |= b.mask1;
    words_[b.word2] |= b.mask2;
  }

  bool may_contain(std::uint32_t node) const {
    const Bits b = bits(node);
    return (words_[b.word1] & b.mask1) != 0 && (words_[b.word2] & b.mask2) != 0;
  }

  const std::array<std::uint64_t, 4>& words() const { return words_; }

 private:
  struct Bits {
    unsigned word1, word2;
    std::uint64_t mask1, mask2;
  };
  static Bits bits(std::uint32_t n) {
    const std::uint32_t h = n * 0x9E3779B1u;
    return {(n >> 6) & 3u, h >> 30, std::uint64_t{1} << (n & 63u),
            std::uint64_t{1} << ((h >> 24) & 63u)};
  }

  std::array<std::uint64_t, 4> words_{};
};

}  // namespace qv
