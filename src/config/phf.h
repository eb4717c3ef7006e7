#pragma once
// Perfect-hash lookup shared by the asset generator (which builds the tables)
// and the runtime (which reads them).
//
//   PhfHashes phf_hash(seed, key)      three 32-bit hashes of a key
//   std::size_t phf_slot(h, disps, n)  the slot of a key in a table of n rows
//
// A table is a seed, a list of displacement pairs and its rows in slot order.
// The key's first hash picks the displacement pair; the pair and the other two
// hashes pick the slot. The caller still compares the row's key with the key.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvo::config {

struct PhfDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct PhfHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

constexpr std::uint64_t phf_mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr PhfHashes phf_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = phf_mix(h);
  const std::uint64_t b = phf_mix(a ^ seed);
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

// n must be > 0 and disps non-empty.
constexpr std::size_t phf_slot(const PhfHashes& h, std::span<const PhfDisplacement> disps,
                               std::size_t n) {
  const PhfDisplacement& d = disps[h.g % disps.size()];
  const std::uint64_t v = std::uint64_t{d.d1} * h.f1 + d.d2 + h.f2;
  return static_cast<std::size_t>(v % n);
}

// A read-only exact-key map: rows in slot order, each with a `key` member.
template <class Row>
struct PhfTable {
  std::uint64_t seed = 0;
  std::span<const PhfDisplacement> disps;
  std::span<const Row> rows;

  constexpr const Row* find(std::string_view key) const {
    if (rows.empty() || disps.empty()) return nullptr;
    const Row& row = rows[phf_slot(phf_hash(seed, key), disps, rows.size())];
    return row.key == key ? &row : nullptr;
  }
};

}  // namespace kelvo::config
