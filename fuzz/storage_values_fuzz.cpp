// Storage-server value texts as users give them in options, flag files and
// work-order flags: expiry periods and policies, backup, app-consistency,
// seal-state and retention type names. Nothing may crash or throw; whatever
// is accepted must read back the same.
//
// Input: lines. The first is read as a period and as every type name; all
// lines together are a policy and a list of retention words.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/storage/expirepolicy.h"
#include "common/storage/tappconsistenttype.h"
#include "common/storage/tbackuptype.h"
#include "common/storage/tretentiontype.h"
#include "common/storage/tsealstate.h"

namespace {

void check(bool cond) {
    if (!cond) std::abort();
}

// A fixed base, so a failure replays the same way.
const prectime base(datetime(pndate(2013, 1, 31, true), pntime(10, 20, 30, 0, true)).tobtime());

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    stringlist lines;
    size_t from = 0;
    while (from <= in.size()) {
        size_t nl = in.find('\n', from);
        if (nl == std::string::npos) nl = in.size();
        // Texts reach these readers as C strings: an inner NUL ends a line.
        lines.push_back(ustring(in.substr(from, nl - from).c_str()));
        from = nl + 1;
    }
    const ustring first = lines[0];

    expireperiod::periodtypes type = expireperiod::period_days;
    long count = 0;
    if (expireperiod::parse_period(first.tostr(), type, count)) {
        check(type >= expireperiod::period_days && type <= expireperiod::period_years);
        ubigint64 time = 0;
        unsigned days = 0;
        expireperiod::calculate_period(base, type, count, time, days, false);
        expireperiod::calculate_expdelta_period(base, type, count, time);
    }

    const tbackuptype bt(first);
    if (bt.get_errors().isempty()) check(tbackuptype(bt.image()) == bt);
    tappconsistenttype::atypes at;
    if (tappconsistenttype::str2type(first, at)) check(tappconsistenttype::image(at) == first);
    tsealstate::sealstate ss;
    if (tsealstate::str2type(first, ss)) check(tsealstate::image(ss) == first);

    const tretentiontype rt(lines);
    const tretentiontype again(rt.image().split(','));
    check((again.rawvalue() & 15) == (rt.rawvalue() & 15));

    const bool valid = expirepolicy::validate_policy(lines);
    const prectime expiry = expirepolicy::get_policy_expire(lines, base, tretentiontype(static_cast<unsigned char>(31)));
    (void)valid;
    (void)expiry;
    return 0;
}
