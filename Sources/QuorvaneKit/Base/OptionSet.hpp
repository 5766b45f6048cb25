#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace quorvane {

// A set of bit flags over an unsigned raw value. Unknown bits are carried as they are. Define a set as
//     struct Capabilities : OptionSet<Capabilities, std::uint32_t> {
//         using OptionSet::OptionSet;
//         static const Capabilities hevc;   // defined as inline constexpr below the struct
//     };
template <class Derived, class Raw> struct OptionSet {
    static_assert(std::is_unsigned_v<Raw>);
    using RawValue = Raw;
    Raw rawValue = 0;

    constexpr OptionSet() = default;
    constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
    constexpr OptionSet(std::initializer_list<Derived> members) {
        for (auto m : members)
            rawValue |= m.rawValue;
    }

    constexpr bool contains(Derived other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr void insert(Derived other) { rawValue |= other.rawValue; }
    constexpr void remove(Derived other) { rawValue &= static_cast<Raw>(~other.rawValue); }
    constexpr void set(Derived other, bool on) { on ? insert(other) : remove(other); }
    constexpr Derived unionWith(Derived other) const {
        return Derived(static_cast<Raw>(rawValue | other.rawValue));
    }
    constexpr Derived intersection(Derived other) const {
        return Derived(static_cast<Raw>(rawValue & other.rawValue));
    }
    constexpr Derived symmetricDifference(Derived other) const {
        return Derived(static_cast<Raw>(rawValue ^ other.rawValue));
    }
    constexpr Derived subtracting(Derived other) const {
        return Derived(static_cast<Raw>(rawValue & static_cast<Raw>(~other.rawValue)));
    }
    constexpr bool isDisjoint(Derived other) const { return (rawValue & other.rawValue) == 0; }
    friend constexpr Derived operator|(Derived a, Derived b) { return a.unionWith(b); }
    friend constexpr Derived operator&(Derived a, Derived b) { return a.intersection(b); }
    friend constexpr bool operator==(Derived a, Derived b) { return a.rawValue == b.rawValue; }
};

} // namespace quorvane
