// SBT message texts as the channel receiver delivers them (at most 511
// bytes, up to the first zero byte) and the parameter lookup. Every parsed
// message keeps its text; a known command reads back the same from the text
// our side would build of its fields; a parameter value never reaches past
// the parameter.
#include <cstdint>
#include <string>

#include "rman2/pnconnect.h"
#include "support/fuzz_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 511) size = 511;
    const ustring text = fuzz::text(data, size);
    const pnmessage m(text);
    fuzz::require(m.image().equal(text));
    fuzz::require(m.getcmd() >= 0 && m.getcmd() < sbt_cmd_count);
    if (m.getcmd() != SBTSOCK_INVALID) {
        const pnmessage built(m.getcmd(), m.getid(), m.getparm());
        const pnmessage back(built.image());
        fuzz::require(back.getcmd() == m.getcmd());
        fuzz::require(back.getid().equal(m.getid()));
        fuzz::require(back.getparm().equal(m.getparm()));
    }
    // The lookup with the parameter's own first word as the name.
    const ustring& parm = m.getparm();
    const int eq = parm.find(0, '=');
    const ustring name = eq > 0 ? parm.substr(0, static_cast<size_t>(eq)) : ustring("a");
    const ustring value = m.getparm(name);
    if (!value.equal(ustring("error"))) fuzz::require(value.bytelength() < parm.bytelength());
    return 0;
}
