// Data region lists: a file's backup stream divided into consecutive regions
// of different kinds (a stub, headers, alternate data streams, the primary
// data, padding), each given by the offset just past its last byte. A region
// starts where the one before it ends, the first at 0.
//
// The packed record that directory records keep (little-endian):
//   offset 0        4 bytes  n, the number of regions (signed)
//   offset 4 + 9i   1 byte   kind of region i (low 8 bits)
//   offset 5 + 9i   8 bytes  end of region i (signed)
// exactly 4 + 9n bytes, no padding. Kinds outside section_t are carried
// through unchanged.
#pragma once

#include <utility>
#include <vector>

#include "common/files/fileref.h"
#include "common/strings/ustring.h"

namespace data_regions {

// A fixed underlying type: records carry kinds beyond the named ones, and
// every byte value must be a valid section_t.
enum section_t : int {
    misc = 0,
    stub = 1,
    header = 2,
    altdatastreams = 3,
    primarydata = 4,
    padding = 5,
};

// The regions in stream order; ends are expected to rise along the list.
typedef std::vector<std::pair<section_t, fileoffset>> endoffsets_t;

// A new memory buffer holding the packed record of `offsets`.
fileref flatten(const endoffsets_t& offsets);
// Reads a packed record into `endoffsets`. A malformed record (too short,
// a negative count, a size other than 4 + 9n) is reported through Out and
// refused: false, the list left as it was.
bool inflate(const fileref& buf, endoffsets_t& endoffsets);

// The first region of `section` (the last with `fromend`): its start and
// end, true. None: false, the outputs untouched.
bool findrange(const endoffsets_t& offsets, section_t section, bool fromend, fileoffset& startbyte,
               fileoffset& endbyte);
// The length of that region; 0 when there is none.
fileoffset rangesize(const endoffsets_t& offsets, section_t section, bool fromend);
// When the list has more than one header region: 0 and the start of the
// last one, true; otherwise false.
bool offattrsrange(const endoffsets_t& offsets, fileoffset& startbyte, fileoffset& endbyte);
// " kind:end" per region, in order ("" for an empty list).
ustring image_endoffsets(const endoffsets_t& endoffsets);

}  // namespace data_regions
