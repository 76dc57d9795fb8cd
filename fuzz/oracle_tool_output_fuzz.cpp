// What sqlplus and srvctl print, RMAN logs, and restore target paths:
// every reader takes any bytes; a version is digits and its letter, an
// instance is one word, a state one of the four, a SID never holds a ".";
// a recovery SCN is one word; the status rewrite leaves no RUNNING, and
// none of FAILED or ERRORS beside a cancel; a command id never adds a
// quote to the SQL but its own clause's two.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log/output.h"
#include "rman2/pnoracle_config_flags.h"
#include "rman2/pnoracle_util.h"

namespace {

bool all_digits(const ustring& s) {
    if (s.isempty()) return false;
    for (int i = 0; i < s.bytelength(); ++i)
        if (s.byteindex(i) < '0' || s.byteindex(i) > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (Out == nullptr) {
        Out = new output(ustring("pnoracle"));
        Out->setVerbosity(0);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ustring output(text.c_str(), static_cast<int>(text.size()));
    const ustring prefix("fuzz ");

    ustring major;
    if (pnoracle_util::release_from_banner(output, prefix, major) == 0 && !all_digits(major)) abort();
    ustring major2;
    if (pnoracle_util::release_from_column(output, prefix, major2) == 0 && !all_digits(major2)) abort();

    ustring value;
    if (pnoracle_util::column_value(output, ustring("INSTANCE_NAME"), value) && value.isempty()) abort();

    const ustring state = pnoracle_util::state_from_status(output);
    if (!state.equal(ustring("NOMOUNT")) && !state.equal(ustring("MOUNTED")) && !state.equal(ustring("OPEN")) &&
        !state.equal(ustring("ERROR")))
        abort();

    // The first line names the host, the rest is srvctl's answer.
    const size_t nl = text.find('\n');
    const ustring host(text.substr(0, nl).c_str());
    const ustring rest(nl == std::string::npos ? "" : text.substr(nl + 1).c_str());
    const ustring instance = pnoracle_util::instance_on_host(rest, host);
    if (instance.hasString(ustring(" ")) || instance.hasString(ustring("\n"))) abort();

    for (const bool few : {false, true}) {
        runflags.match_few_strings = few;
        FILE* log = fmemopen(const_cast<char*>(text.data()), text.size() > 0 ? text.size() : 1, "r");
        if (log == nullptr) abort();
        const ustring scn = pnoracle_util::max_scn_in_listing(log, few);
        fclose(log);
        if (scn.hasString(ustring(" ")) || scn.hasString(ustring("\n"))) abort();
    }
    runflags.match_few_strings = false;

    ustring status = output;
    const int code = pnoracle_util::rewrite_rman_status(status);
    if (code < 0 || code > 4 || code == 1 || code == 2) abort();
    if (status.hasString(ustring("RUNNING"))) abort();
    if (code == 4 && (status.hasString(ustring("FAILED")) || status.hasString(ustring("ERRORS")))) abort();

    const ustring sql = pnoracle_util::rman_status_sql(host);
    int quotes = 0;
    for (int i = 0; i < sql.bytelength(); ++i) quotes += sql.byteindex(i) == '\'' ? 1 : 0;
    if (quotes != 0 && quotes != 4) abort();

    pnoracle_info record;
    ustring path = output;
    const ustring sid = pnoracle_util::parse_sid(path, record);
    if (!sid.equal(ustring("Error")) && sid.hasString(ustring("."))) abort();
    return 0;
}
