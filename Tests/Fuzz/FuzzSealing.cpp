// The sealed-record opener of the control channel: a run of records opened in order with one fixed key.
// The first input byte picks the mode: even opens the records as received; odd seals each record first and
// checks it opens to itself, with one record of the run altered by the input so the failure path runs too.

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Crypto/Sealing.hpp"

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto records = fuzz::records(ByteView(data + 1, size - 1));
    StreamCipher reader(fuzz::recordKey());
    if (data[0] % 2 == 0) {
        for (auto record : records)
            if (!fuzz::refusesCleanly([&] { (void)reader.open(record); })) break;
        return 0;
    }
    StreamCipher writer(fuzz::recordKey());
    for (std::size_t i = 0; i < records.size(); ++i) {
        Bytes sealed = writer.seal(records[i]);
        FUZZ_CHECK(sealed.size() == records[i].size() + platform::Crypto::tagSize);
        if (i + 1 == records.size() && !sealed.empty() && data[0] & 2) {
            sealed[data[0] % sealed.size()] ^= 0x40;
            FUZZ_CHECK(!fuzz::refusesCleanly([&] { (void)reader.open(sealed); }));
            return 0;
        }
        Bytes opened = reader.open(sealed);
        FUZZ_CHECK(std::equal(opened.begin(), opened.end(), records[i].begin(), records[i].end()));
    }
    return 0;
}
