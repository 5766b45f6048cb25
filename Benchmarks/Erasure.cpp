/*
 * Wraps ISA-L's erasure coding: tables() expands a coefficient matrix once, and dotProducts() then
 * applies the result to any number of buffer sets, given the same rows and cols.
 */
#include "Erasure.hpp"

#include <isa-l/erasure_code.h>

#include <vector>

namespace quorvane::platform::erasure {

Bytes tables(std::span<const std::uint8_t> matrix, int rows, int cols) {
    Bytes out(static_cast<std::size_t>(rows) * cols * 32);
    // ec_init_tables takes a non-const matrix pointer, so it gets a copy.
    std::vector<unsigned char> copy(matrix.begin(), matrix.end());
    ec_init_tables(cols, rows, copy.data(), out.data());
    return out;
}

void dotProducts(std::size_t length, int cols, int rows, const Bytes& tables, const std::uint8_t* const* in,
                 std::uint8_t* const* out) {
    // The library's signature is not const-correct; it only reads the inputs and tables.
    ec_encode_data(static_cast<int>(length), cols, rows, const_cast<unsigned char*>(tables.data()),
                   const_cast<unsigned char**>(in), const_cast<unsigned char**>(out));
}

} // namespace quorvane::platform::erasure
