// Extension records come from packed directory elements read off the
// storage server. The first byte picks the reader: 0 reads a packed record
// list, which must pack back to the same bytes up to its end marker (or
// stop cleanly); any other value hands the rest as the data of one typed
// record, whose getter must stay inside it, and where a setter exists the
// values read must store back to the same bytes (or, where the layout
// normalises a field, read back the same values).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/records/dirrec_pack.h"

namespace {

using namespace dirrec_pack;

// Aborting the process is how a broken property is reported, so the fuzzer keeps the input that
// caused it.
void check(bool cond) {
    if (!cond) std::abort();
}

// True only when de holds a record of this kind whose stored bytes equal input exactly. A missing
// record or any differing byte gives false.
bool sameas(const DIRELEM& de, int kind, const fileref& input) {
    fileref data;
    return dirrec_packbase(&de, kind).get_data(data) && data == input;
}

// Inflates records one by one from listing and flattens each into again. A null inflate ends the
// run without any comparison. The reserved-size record ends the list, and only then must the
// flattened bytes equal the listing up to that offset.
void records(const fileref& listing) {
    fileref again;
    // An empty list buffer that each flatten appends to, so that it grows in step with offset.
    again.initlist(0, true);
    int offset = 0;
    for (;;) {
        const int before = offset;
        dirrecref r = dirrec::inflate(listing, offset);
        // A failed inflate must leave offset where it was, so a half-read record never consumes
        // bytes.
        if (r.isnull()) {
            check(offset == before);
            return;
        }
        // Each record read must move offset forward and stay inside the listing. For example, with
        // a 20-byte listing, offset may go from 0 to 12 but never past 20.
        check(offset > before && offset <= listing.size());
        r->include_in_thin();
        r->flatten(again);
        // The reserved-size record is the end marker. The loop stops after flattening it, so bytes
        // past it are left out of the comparison.
        if (r->getkind() == dirrec::dirrec_reservedsize) break;
    }
    check(again == listing.copyslice(0, offset));
}

// Puts input as the data of one typed record on an empty element. The selector indexes the 33
// kinds modulo the table size; for example, selector 35 gives 35 % 33 = 2, which is kind 18.
void typed(int selector, const fileref& input) {
    DIRELEM de(upath(), false, false);
    const int kinds[] = {12, 15, 18, 19, 20, 21, 23, 25, 26, 36, 38, 39, 44, 45, 46, 47, 48, 50,
                         51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65};
    const int kind = kinds[selector % (sizeof kinds / sizeof kinds[0])];
    dirrec_packbase(&de, kind).set_data(input);

    // Each case calls the getter. Where a setter exists and the get succeeded, the set must
    // succeed and write back exactly the input bytes. Kinds without a setter are only read.
    switch (kind) {
        case 15: {
            epoch_t c, a;
            unsigned f;
            if (ext_times(&de).get(c, a, f)) check(ext_times(&de).set(c, a, f) && sameas(de, kind, input));
            break;
        }
        case 18: {
            upath p;
            _Reparse_Type t;
            reparse_point_SD(&de).get_rp_data(p, t);
            break;
        }
        case 19: {
            bool b;
            tar_hardlink(&de).get(b);
            break;
        }
        case 23: {
            data_origin::origin_type o;
            fileoffset s = 0, l = 0;
            if (data_origin(&de).get(o, s, l)) check(data_origin(&de).set(o, s, l) && sameas(de, kind, input));
            break;
        }
        case 25: {
            UNIXSPDIRELEM r;
            if (unixspdirelem(&de).get(r)) check(unixspdirelem(&de).set(r) && sameas(de, kind, input));
            break;
        }
        case 26: {
            int i;
            ubigint64 o, s;
            if (deprecated_vsr_altdata(&de).get(i, o, s))
                check(deprecated_vsr_altdata(&de).set(i, static_cast<int64_t>(o), static_cast<int64_t>(s)) &&
                      sameas(de, kind, input));
            break;
        }
        case 36: {
            uint32_t t, c;
            deprecated_vsr_altdata2(&de).get(t, c);
            break;
        }
        case 38: {
            fileoffset a, b, c;
            if (extra_dir_sizes(&de).get(a, b, c)) check(extra_dir_sizes(&de).set(a, b, c) && sameas(de, kind, input));
            break;
        }
        case 39: {
            fileoffset n;
            if (nominal_size(&de).get(n)) check(nominal_size(&de).set(n) && sameas(de, kind, input));
            break;
        }
        case 44: {
            unsigned char k;
            bool a, b;
            filesystem_info(&de).get(k, a, b);
            break;
        }
        case 45: {
            location l;
            // The byte comparison is made only for a 52-byte input. For any other length, only the
            // get is exercised.
            if (location_info(&de).get(l) && input.size() == 52)
                check(location_info(&de).set(l) && sameas(de, kind, input));
            break;
        }
        case 46: {
            upath p;
            _Reparse_Type t;
            unsigned a;
            // Only the type and the unsigned field are compared after the round trip. The path is
            // read again but not checked, so this case compares values, not bytes.
            if (reparse_point_PL(&de).get_rp_data(p, t, a)) {
                reparse_point_PL(&de).set_rp_data(t, p, a);
                upath p2;
                _Reparse_Type t2;
                unsigned a2;
                check(reparse_point_PL(&de).get_rp_data(p2, t2, a2) && t2 == t && a2 == a);
            }
            break;
        }
        case 47: {
            ubigint64 m, c, a;
            if (ext64_times(&de).get(m, c, a)) check(ext64_times(&de).set(m, c, a) && sameas(de, kind, input));
            break;
        }
        case 48: {
            baselocation l;
            if (metalocation_info(&de).get(l))
                check(metalocation_info(&de).set(baselocation_sp(new baselocation(l))) && sameas(de, kind, input));
            break;
        }
        case 50: {
            bool b;
            qzttar_inode64(&de).get(b);
            break;
        }
        case 51: {
            int32_t v;
            if (acl_ref(&de).get(v)) check(acl_ref(&de).set(v) && sameas(de, kind, input));
            break;
        }
        case 52: {
            fileref rest;
            int i;
            if (changeblock(&de).get(rest, i)) {
                // A null rest stays null. Otherwise set receives a copyslice of rest over its full
                // size rather than rest itself, which was read from the record that set replaces.
                const fileref copy = rest.isnull() ? fileref() : rest.copyslice(0, rest.size());
                check(changeblock(&de).set(copy, i) && sameas(de, kind, input));
            }
            break;
        }
        case 53: {
            int v;
            if (data_extents(&de).get(v)) check(data_extents(&de).set(v) && sameas(de, kind, input));
            break;
        }
        case 54: {
            int i;
            fileoffset s;
            if (dir_altstream(&de).get(i, s)) check(dir_altstream(&de).set(i, s) && sameas(de, kind, input));
            break;
        }
        case 56:
        case 58:
        case 64: {
            ubigint64 s;
            unsigned char h;
            qzttar_altdata alt(&de);
            qzttar_stubdata stub(&de);
            streamslice slice(&de);
            // Binds one sized_hashoffset reference to the record matching kind: 56 picks alt, 58
            // picks stub and 64 picks slice. All three are constructed, but only one is used.
            sized_hashoffset& rec = kind == 56 ? static_cast<sized_hashoffset&>(alt)
                                    : kind == 58 ? static_cast<sized_hashoffset&>(stub)
                                                 : static_cast<sized_hashoffset&>(slice);
            if (rec.get(s, h)) check(rec.set(static_cast<int64_t>(s), h) && sameas(de, kind, input));
            break;
        }
        case 57: {
            fileoffset s, u, c;
            unsigned char d;
            qzttar_dedup dd(&de);
            if (dd.get(s, u, c, d)) {
                // The getter yields four values that no single setter takes, so the record is
                // rebuilt on a fresh element with set followed by reset_compressordata, and must
                // equal input.
                DIRELEM other(upath(), false, false);
                qzttar_dedup od(&other);
                check(od.set(s, u) && od.reset_compressordata(c, d) && sameas(other, kind, input));
            }
            break;
        }
        case 59: {
            int v;
            if (large_security(&de).get(v)) check(large_security(&de).set(v) && sameas(de, kind, input));
            break;
        }
        case 61: {
            int32_t i;
            fileref rest;
            if (netapp_acl(&de).get(i, rest)) {
                const fileref copy = rest.isnull() ? fileref() : rest.copyslice(0, rest.size());
                check(netapp_acl(&de).set(i, copy) && sameas(de, kind, input));
            }
            break;
        }
        case 62: {
            filereflist entries;
            if (netapp_LARA(&de).get(entries)) {
                DIRELEM other(upath(), false, false);
                netapp_LARA ol(&other);
                // Rebuilds the list on a fresh element, appending each entry with its size cast to
                // unsigned char as its length. For example, a 3-byte entry is appended with length
                // 3.
                ol.reset(0);
                for (const fileref& e : entries) check(ol.append(static_cast<unsigned char>(e.size()), e));
                check(sameas(other, kind, input));
            }
            break;
        }
        case 63: {
            data_regions::endoffsets_t list;
            if (regions(&de).get(list)) check(regions(&de).set(list) && sameas(de, kind, input));
            break;
        }
        case 65: {
            unsigned char h;
            data_regions::endoffsets_t list;
            if (tar_hardlink2(&de).get(h, list)) check(tar_hardlink2(&de).set(h, list) && sameas(de, kind, input));
            break;
        }
        // Reached for kinds 12, 20, 21, 55 and 60. Every text and opaque getter runs on de
        // whichever of those was stored, and only their staying within the record is exercised.
        default: {  // the text and opaque records
            ustring text;
            name_8dot3(&de).get(text);
            backuptag_data(&de).get(text);
            ndmp_volume(&de).get(text);
            fileref raw;
            netware(&de).get(raw);
            dump_header(&de).get(raw);
            break;
        }
    }
}

}  // namespace

// An empty input is ignored. A first byte of 0 reads the rest as a record list; any other first
// byte b passes the rest to typed with selector b - 1, giving selectors 0 to 254.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    fileref rest;
    rest.initmem(data + 1, size - 1);
    if (data[0] == 0)
        records(rest);
    else
        typed(data[0] - 1, rest);
    return 0;
}
