// Data-centre, node and stripe id texts: any text parses without a fault,
// what a parser accepts images back to itself, and the image tests agree
// with the parsers.
#include <cstdint>

#include "common/storage/tdatacenter.h"
#include "common/storage/tnodeid.h"
#include "common/storage/tstripeid.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ustring in = fuzz::text(data, size);

    tdatacenter dc(in);
    if (tdatacenter::isdatacenterimage(in) && dc != tdatacenter::none)
        fuzz::require(tdatacenter(dc.image()) == dc);

    tnodeid node(in);
    fuzz::require(tnodeid::isnodeimage(in) || node == tnodeid::none);
    if (node != tnodeid::none)
        fuzz::require(tnodeid(node.image()) == node);

    tstripeid stripe(in);
    fuzz::require(tstripeid::isstripeimage(in) || stripe == tstripeid::none);
    if (stripe != tstripeid::none && stripe.nodeid() != tnodeid::none)
        fuzz::require(tstripeid(stripe.image()) == stripe);
    (void)~stripe;
    (void)(stripe + static_cast<int>(size));
    return 0;
}
