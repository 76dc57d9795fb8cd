// Fuzz target: the archiving engine's listing of an earlier backup, parsed
// as the listing run parses it and searched for the pieces of one
// database. Each piece comes with its label, and nothing is added without
// a piece found.
#include <cstddef>
#include <cstdint>

#include "common/files/fileref.h"
#include "common/xml/xml_message.h"
#include "rman2/pnoracle_assist.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref output;
    if (size > 0) output.initmem(data, size);
    xml_messagep listing(new xml_message());
    listing->parse(output, true);

    stringlist pieces, labels;
    const bool found = collect_snapup_pieces(listing, ustring("ORCL"), ustring("7"), pieces, labels);
    fuzz::require(pieces.size() == labels.size());
    fuzz::require(found == (pieces.size() > 0));
    for (int i = 0; i < labels.size(); ++i) fuzz::require(labels[static_cast<size_t>(i)].equal(ustring("7")));
    return 0;
}
