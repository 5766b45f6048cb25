// The nearby-pairing messages. The first input byte picks the mode:
//   0  the host reading a device's hello, then revealing
//   1  the device reading an offer whose head is the input (all but its last 16 bytes, the host's nonce);
//      the commitment is computed here so the head's parser is reached
//   2  a whole exchange between two real sides with names and addresses taken from the input

#include "FuzzSupport.hpp"
#include "QuorvaneKit/Pairing/NearbyPairing.hpp"

#include <fuzzer/FuzzedDataProvider.h>

using namespace quorvane;

namespace {

void checkNumber(const std::string& number) {
    FUZZ_CHECK(number.size() == 7 && number[3] == ' ');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    ByteView input(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        fuzz::refusesCleanly([&] {
            NearbyHost host(fuzz::hostStaticKey(), "Mac", 47800, {"192.168.1.2"});
            Bytes offer = host.offer(input);
            FUZZ_CHECK(host.clientKey().size() == NearbyPairing::keySize);
            checkNumber(host.reveal(Bytes(NearbyPairing::nonceSize, 7)).number);
        });
        break;
    case 1: {
        if (input.size() < NearbyPairing::nonceSize) return 0;
        NearbyClient device(fuzz::clientStaticKey(), "Phone");
        auto head = input.first(input.size() - NearbyPairing::nonceSize);
        auto hostNonce = input.last(NearbyPairing::nonceSize);
        Bytes offer(head.begin(), head.end());
        auto c = NearbyPairing::commitment(device.hello(), head, hostNonce);
        offer.insert(offer.end(), c.begin(), c.end());
        fuzz::refusesCleanly([&] {
            Bytes clientNonce = device.nonce(offer);
            auto finished = device.finish(hostNonce);
            FUZZ_CHECK(finished.number ==
                       NearbyPairing::number(device.hello(), head, clientNonce, hostNonce));
            FUZZ_CHECK(finished.host.hostKey.size() == NearbyPairing::keySize);
            FUZZ_CHECK(finished.host.port != 0);
        });
        break;
    }
    default: {
        FuzzedDataProvider in(input.data(), input.size());
        std::string deviceName = in.ConsumeRandomLengthString(300);
        std::string hostName = in.ConsumeRandomLengthString(300);
        auto port = in.ConsumeIntegralInRange<std::uint16_t>(1, 65535);
        std::vector<std::string> addresses(in.ConsumeIntegralInRange<int>(0, 8));
        for (auto& a : addresses)
            a = in.ConsumeRandomLengthString(300);
        fuzz::refusesCleanly([&] {
            NearbyHost host(fuzz::hostStaticKey(), hostName, port, addresses);
            NearbyClient device(fuzz::clientStaticKey(), deviceName);
            Bytes offer = host.offer(device.hello());
            auto reveal = host.reveal(device.nonce(offer));
            auto finished = device.finish(reveal.body);
            checkNumber(reveal.number);
            FUZZ_CHECK(finished.number == reveal.number);
            FUZZ_CHECK(finished.host.port == port);
            FUZZ_CHECK(finished.host.addresses.size() <= NearbyPairing::mostAddresses);
            FUZZ_CHECK(host.clientKey() == fuzz::clientStaticKey());
        });
        break;
    }
    }
    return 0;
}
