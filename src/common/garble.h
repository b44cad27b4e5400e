// The garbling of entry data: each byte XORed with the entry's modifier plus
// the next character of the password, the password's characters taken in a
// cycle. Applying it twice restores the data, so kivpack (garbling) and the
// module (ungarbling stored data in blocks) share this one function.
#pragma once

#include <cstddef>
#include <cstdint>

// Garbles (or ungarbles) count bytes in place with the password of length
// characters (at least 1), starting at password[cursor] (cursor below
// length). Returns the cursor for the byte after them.
size_t garble_block(uint8_t* bytes, size_t count, const unsigned char* password, size_t length, uint8_t modifier,
                    size_t cursor);
