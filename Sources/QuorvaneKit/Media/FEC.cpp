/*
 * Protects a frame's fragments against loss with parity shards computed over GF(256), and rebuilds
 * missing fragments from them. blockCount and members split a frame into interleaved blocks,
 * parityPerBlock sets the shard count, and parity computes the shards of one block. For the
 * receiver, recover inverts the part of the same matrix that belongs to the missing members. Both
 * directions depend on coefficient and on the order of members in a block, so changing either
 * makes existing shards useless.
 */
#include "QuorvaneKit/Media/FEC.hpp"

#include "QuorvaneKit/Media/GF256.hpp"
#include "QuorvaneKit/Media/MediaHeader.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace quorvane::FEC {

namespace {

constexpr std::int64_t fragmentSize = static_cast<std::int64_t>(MediaHeader::maxPayload);

// The expanded encoding matrix for blocks of k members, all 48 shard rows (a prefix of rows is a prefix
// of the tables), built once per member count.
const GF256::SplitTables& encodingTables(int k) {
    static std::array<std::once_flag, maxBlockData + 1> once;
    static std::array<GF256::SplitTables, maxBlockData + 1> tables;
    // Concurrent first users wait for one build, and later calls just read. k indexes these
    // arrays, so callers must keep it within 1 to maxBlockData, as parity does.
    std::call_once(once[k], [k] {
        Bytes matrix;
        matrix.reserve(static_cast<std::size_t>(maxParity) * k);
        for (int j = 0; j < maxParity; ++j)
            for (int i = 0; i < k; ++i)
                matrix.push_back(coefficient(j, i));
        tables[k] = GF256::expand(matrix, maxParity, k);
    });
    return tables[k];
}

// A view of exactly `width` bytes: the bytes themselves when they fit, else a zero-padded (or cut) copy.
const std::uint8_t* widened(ByteView bytes, std::size_t width, std::vector<Bytes>& keep) {
    // The returned pointer is valid only while both the source bytes and keep live.
    if (bytes.size() == width) return bytes.data();
    Bytes copy(width, 0);
    std::copy_n(bytes.begin(), std::min(width, bytes.size()), copy.begin());
    keep.push_back(std::move(copy));
    return keep.back().data();
}

// Gauss-Jordan inverse of a k x k matrix; nothing when it is singular. Rows are [A | I] side by side so
// that each elimination step is one table-driven pass over a whole row.
std::optional<std::vector<std::uint8_t>> invert(const std::vector<std::uint8_t>& a, int k) {
    const std::size_t width = 2 * static_cast<std::size_t>(k);
    std::vector<Bytes> rows(k, Bytes(width, 0));
    for (int r = 0; r < k; ++r) {
        std::copy_n(a.begin() + static_cast<std::ptrdiff_t>(r) * k, k, rows[r].begin());
        rows[r][k + r] = 1;
    }
    Bytes scaled(width);
    for (int c = 0; c < k; ++c) {
        int pivot = c;
        // Field arithmetic is exact, so any nonzero entry will do as the pivot. The swap moves the
        // identity half along with the row.
        while (pivot < k && rows[pivot][c] == 0)
            ++pivot;
        if (pivot == k) return std::nullopt;
        std::swap(rows[pivot], rows[c]);
        if (rows[c][c] != 1) {
            // addMul adds into its destination, so the reused buffer must start at zero.
            std::fill(scaled.begin(), scaled.end(), 0);
            GF256::addMul(scaled, rows[c], GF256::inverse(rows[c][c]));
            rows[c].swap(scaled);
        }
        // Columns left of c are already zero in the pivot row.
        const ByteView pivotRow = ByteView(rows[c]).subspan(c);
        // The pivot is now 1 and addition is XOR, so adding the pivot row times a row's own entry
        // cancels that entry.
        for (int r = 0; r < k; ++r)
            if (r != c) GF256::addMul(std::span(rows[r]).subspan(c), pivotRow, rows[r][c]);
    }
    std::vector<std::uint8_t> inv(static_cast<std::size_t>(k) * k);
    for (int r = 0; r < k; ++r)
        std::copy_n(rows[r].begin() + k, k, inv.begin() + static_cast<std::ptrdiff_t>(r) * k);
    return inv;
}

} // namespace

int blockCount(int fragments) {
    if (fragments <= 0) return 1;
    return (fragments + maxBlockData - 1) / maxBlockData;
}

std::vector<int> members(int block, int of) {
    const int blocks = blockCount(of);
    std::vector<int> out;
    if (block < 0 || block >= blocks) return out;
    // Stepping by the block count puts neighbouring fragments in different blocks, so a burst of
    // losses costs each block less. With 3 blocks, block 1 holds 1, 4, 7 and so on.
    for (int i = block; i < of; i += blocks)
        out.push_back(i);
    return out;
}

std::int64_t fragmentLength(int index, int of, std::uint32_t frameBytes) {
    if (index < of - 1) return fragmentSize;
    // The last fragment takes what remains. A frameBytes too small for the fragment count gives a
    // negative length, which recover refuses for a missing member.
    return static_cast<std::int64_t>(frameBytes) - static_cast<std::int64_t>(of - 1) * fragmentSize;
}

int parityPerBlock(int fragments, int percent) {
    if (fragments < 1 || percent < 1) return 0;
    const int blocks = blockCount(fragments);
    // Both divisions round up. A largest block of 10 at 25 percent wants (250 + 99) / 100 = 3
    // shards. From 20 percent on, at least 2 are made, even for a single fragment.
    const std::int64_t largest = (fragments + blocks - 1) / blocks;
    const std::int64_t wanted = (largest * percent + 99) / 100;
    const int floor = percent < 20 ? 1 : 2;
    return std::max<int>(floor, static_cast<int>(std::min<std::int64_t>(wanted, maxParity)));
}

std::uint8_t coefficient(int shard, int member) {
    // With shards below 64 and members starting at 64, the XOR is never 0 and so has an inverse;
    // shard 3 with member 2 gives 3 ^ 66 = 65. This is a Cauchy matrix, whose square parts are all
    // invertible, which lets any k shards stand in for k missing members.
    return GF256::inverse(static_cast<std::uint8_t>(shard ^ (64 + member)));
}

std::vector<Bytes> parity(const std::vector<ByteView>& data, int count) {
    const int k = static_cast<int>(data.size());
    if (count < 1 || count > maxParity || k < 1 || k > maxBlockData) return {};
    std::size_t width = 0;
    for (auto m : data)
        width = std::max(width, m.size());
    // Each shard is as long as the longest member. Shorter members count as zero-padded, which the
    // tail check in recover relies on.
    std::vector<Bytes> shards(count, Bytes(width, 0));
    if (width == 0) return shards;

    std::vector<Bytes> padded;
    padded.reserve(k);
    std::vector<const std::uint8_t*> in;
    for (auto m : data)
        in.push_back(widened(m, width, padded));
    std::vector<std::uint8_t*> out;
    for (auto& s : shards)
        out.push_back(s.data());
    GF256::dotProducts(encodingTables(k), count, in.data(), out.data(), width);
    return shards;
}

std::optional<std::map<int, Bytes>> recover(const std::vector<std::optional<ByteView>>& data,
                                            const std::vector<std::int64_t>& lengths,
                                            const std::map<int, Bytes>& parity) {
    std::vector<int> missing, present;
    for (int i = 0; i < static_cast<int>(data.size()); ++i)
        (data[i] ? present : missing).push_back(i);
    const int k = static_cast<int>(missing.size());
    if (k == 0) return std::nullopt;
    if (static_cast<int>(parity.size()) < k || data.size() > static_cast<std::size_t>(maxBlockData) ||
        lengths.size() != data.size())
        return std::nullopt;

    std::vector<std::pair<int, ByteView>> chosen;
    for (const auto& [j, bytes] : parity) {
        // The map is ordered, so the lowest-numbered shards are used and spares are left out.
        if (static_cast<int>(chosen.size()) == k) break;
        if (j < 0 || j >= maxParity) return std::nullopt;
        chosen.emplace_back(j, bytes);
    }
    const std::int64_t width = *std::max_element(lengths.begin(), lengths.end());
    for (const auto& shard : chosen)
        if (static_cast<std::int64_t>(shard.second.size()) != width) return std::nullopt;

    // Shard r = sum over missing c of A[r][c] * missing_c + sum over present i of coefficient * present_i,
    // so missing = A^-1 * shards + (A^-1 * P) * present: one pass of products over all inputs.
    std::vector<std::uint8_t> a(static_cast<std::size_t>(k) * k);
    for (int r = 0; r < k; ++r)
        for (int c = 0; c < k; ++c)
            a[r * k + c] = coefficient(chosen[r].first, missing[c]);
    auto inv = invert(a, k);
    if (!inv) return std::nullopt;

    const int p = static_cast<int>(present.size());
    const int cols = k + p;
    std::vector<std::uint8_t> matrix(static_cast<std::size_t>(k) * cols);
    for (int c = 0; c < k; ++c) {
        for (int r = 0; r < k; ++r)
            matrix[c * cols + r] = (*inv)[c * k + r];
        for (int q = 0; q < p; ++q) {
            // The present members' share has to be taken out of the shards. Subtraction in this
            // field is XOR too, so no sign appears.
            std::uint8_t sum = 0;
            for (int r = 0; r < k; ++r)
                sum ^= GF256::mul((*inv)[c * k + r], coefficient(chosen[r].first, present[q]));
            matrix[c * cols + k + q] = sum;
        }
    }

    const auto w = static_cast<std::size_t>(width);
    std::vector<Bytes> rebuilt(k, Bytes(w, 0));
    if (w > 0) {
        std::vector<Bytes> padded;
        padded.reserve(p);
        // Inputs must follow the matrix columns: the chosen shards first, then the members in the
        // order of present.
        std::vector<const std::uint8_t*> in;
        for (const auto& shard : chosen)
            in.push_back(shard.second.data());
        for (int i : present)
            in.push_back(widened(*data[i], w, padded));
        std::vector<std::uint8_t*> out;
        for (auto& b : rebuilt)
            out.push_back(b.data());
        GF256::dotProducts(GF256::expand(matrix, k, cols), k, in.data(), out.data(), w);
    }

    std::map<int, Bytes> result;
    for (int c = 0; c < k; ++c) {
        // One bad length or tail rejects the whole block, not just that member.
        const std::int64_t length = lengths[missing[c]];
        if (length < 0 || length > width) return std::nullopt;
        Bytes& bytes = rebuilt[c];
        // A genuine member ends in the zero padding the sender assumed.
        if (std::any_of(bytes.begin() + length, bytes.end(), [](std::uint8_t b) { return b != 0; }))
            return std::nullopt;
        bytes.resize(static_cast<std::size_t>(length));
        result.emplace(missing[c], std::move(bytes));
    }
    return result;
}

} // namespace quorvane::FEC
