// The builder's compressor: turns one entry's bytes into the bit stream the
// module's window decoder reads (method 1), and garbles entry data with a
// password. Stateless and thread-safe: the builder compresses entries in
// parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace pack {

// Levels 1 (fastest) to 9 (smallest). Level 0 is the builder's "store" and
// never reaches here.
std::vector<uint8_t> compress(const uint8_t* data, size_t size, int level);

// XORs each byte with (modifier + password[i mod length]) mod 256, the
// password's characters taken in a cycle from the first. Applying it twice
// restores the data. password must not be empty.
void garble(uint8_t* data, size_t size, std::string_view password, uint8_t modifier);

}  // namespace pack
