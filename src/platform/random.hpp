#pragma once
// Bytes from the kernel's secure random source.

#include <cstddef>

namespace velto::platform {

// Fills the buffer; false only when the kernel gives no secure bytes.
bool secure_random_bytes(unsigned char* out, std::size_t size);

}  // namespace velto::platform
