// See garble.h.
#include "common/garble.h"

size_t garble_block(uint8_t* bytes, size_t count, const unsigned char* password, size_t length, uint8_t modifier,
                    size_t cursor) {
  for (size_t i = 0; i < count; i++) {
    // The sum is cut to eight bits: modifier 0xF0 plus character 0x41 XORs with 0x31.
    bytes[i] ^= static_cast<uint8_t>(modifier + password[cursor]);
    if (++cursor == length) cursor = 0;
  }
  return cursor;
}
