#pragma once

#include "Platform/Bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

// The system's erasure-code kernel: products over GF(2^8) with the polynomial 0x11D, given any matrix.
namespace quorvane::platform::erasure {

// A rows x cols coefficient matrix (row-major) expanded into the kernel's tables, 32 bytes per coefficient.
Bytes tables(std::span<const std::uint8_t> matrix, int rows, int cols);

// out[r] = XOR over c of matrix[r][c] * in[c] for r below `rows`; every buffer is `length` bytes.
void dotProducts(std::size_t length, int cols, int rows, const Bytes& tables, const std::uint8_t* const* in,
                 std::uint8_t* const* out);

} // namespace quorvane::platform::erasure
