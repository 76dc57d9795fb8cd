/*
 * Converts one session's counters between the record's fields and a three-element progress report,
 * and adds records field by field. Reading finds the "sessionprogress", "dataprocessed" and
 * "datasent" elements in the tree and fills the fields from each in turn; a missing or null
 * element leaves the record cleared. Writing gives totals in kilobytes and their parts as
 * percentages of those totals, which reading turns back into bytes of the total it read. Wire
 * names come from one table indexed by the enumerator, and the reverse map is built once, on the
 * first name lookup.
 */
#include "pnclient/sessionprogress.h"

#include <mutex>

#include "common/log/debug.h"
#include "common/log/output.h"

namespace {

// Indexed by pattr value, so the order must follow the enumerators exactly: pattr_image reads by
// index and pattr_value maps each name back to its position.
const char* const images[] = {
    "none",          "time",           "files",           "bytes",          "elapsed",
    "modfiles",      "modfilebytes",   "terminated",      "snapupid",       "vmsize",
    "cputime",       "filename",       "kbytes",          "percentreduced", "percentinfcache",
    "percentinhcache", "percentispresent", "percentnew",  "percentctrl",    "percentatomic",
    "percentcomposite", "percentdir",  "timestamp",       "server_name",    "estimatedbytes",
    "snapctime",     "srcsnapupid",    "path",            "hostname",       "end_of_enum",
};

constexpr int num_images = sizeof images / sizeof images[0];
// Catches a table one entry too long or too short, but not two names swapped.
static_assert(num_images == sessionprogress::pa_end_of_enum + 1, "one image per attribute");

// Guards the one-time build of the name-to-value map in pattr_value.
std::once_flag mapping_once;

// The percentage that part is of total. A total of 0 (nothing counted yet)
// divides by 1 so that the parts, 0 as well, print as 0 and never as NaN.
double percent(double part, double total) { return 100.0 * part / (total != 0 ? total : 1.0); }

ustring name(sessionprogress::pattr a) { return sessionprogress::pattr_image(a); }

}  // namespace

// Null until the first pattr_value builds it.
tassoc<ustring, int>* sessionprogress::pattr_image_mapping = nullptr;
bool sessionprogress::pattr_image_mapping_initialized = false;

// ---- construction -------------------------------------------------------------

sessionprogress::sessionprogress() { clear(); }

sessionprogress::sessionprogress(const xml_messagep& xml, int& utime, double& filebytes_prog, ustring& cur_file) {
    clear();
    // A null tree leaves the record cleared and the out-arguments untouched.
    if (xml.isnull()) return;
    strxmlpassoc elements(32, true);
    xml_message::flatten_elements(xml, elements, true);
    xml_messagep sp, dp, ds;
    // All three elements must be present, or the record stays cleared.
    if (!elements.lookup(ustring("sessionprogress"), sp) || !elements.lookup(ustring("dataprocessed"), dp) ||
        !elements.lookup(ustring("datasent"), ds))
        return;
    // The out-arguments are written by the first call, so they keep those values even when a later
    // element is null and only the record is cleared.
    if (!incorporate_sessionprogress_element(sp, utime, filebytes_prog, cur_file) ||
        !incorporate_dataprocessed_element(dp) || !incorporate_datasent_element(ds))
        clear();
}

void sessionprogress::clear() {
    stats_uptime = 0;
    // The byte totals start at 1: a sum begun from a cleared record counts
    // one byte more than its parts, which peers' figures expect.
    stats_bytes_sent = 1.0;
    stats_processed = 1.0;
    stats_filecount = 0;
    stats_dircount = 0;
    stats_modifiedcount = 0;
    stats_new_bytes = 0;
    stats_ctrlbytes = 0;
    stats_skipped = 0;
    stats_hardlink = 0;
    stats_reducedbytes = 0;
    stats_hashcachebytes = 0;
    stats_filecachebytes = 0;
    stats_ispresentbytes = 0;
    stats_atombytes = 0;
    stats_compbytes = 0;
    stats_dirbytes = 0;
    stats_totalwait = 0;
    stats_msgcount = 0;
    terminated = 0;
    snapupid = 0;
    vmsize = 0;
    cputime = 0;
    // Not loaded: sum and each incorporate call set it to true.
    stats_loaded = false;
}

// ---- writing ------------------------------------------------------------------

xml_messagep sessionprogress::genxml(int utime, double filebytes_prog, const ustring& cur_file) const {
    xml_messagep xml(new xml_message(ustring("sessionprogress")));
    xml->enter(name(pa_time), utime);
    xml->enter(name(pa_files), stats_filecount, 0);
    xml->enter(name(pa_bytes), filebytes_prog, 0);
    xml->enter(name(pa_elapsed), stats_uptime, 0);
    xml->enter(name(pa_modfiles), stats_modifiedcount, 0);
    // Written as the sum of four parts; file-cache, new and compressed bytes are not in it, and no
    // incorporate call reads this attribute back.
    xml->enter(name(pa_modfilebytes), stats_reducedbytes + stats_hashcachebytes + stats_ispresentbytes + stats_atombytes,
               0);
    // Left out when zero; snapupid is also left out when negative.
    if (terminated != 0) xml->enter(name(pa_terminated), static_cast<int>(terminated));
    if (snapupid > 0) xml->enter(name(pa_snapupid), static_cast<int>(snapupid));
    xml->enter(name(pa_vmsize), static_cast<int>(vmsize));
    xml->enter(name(pa_cputime), cputime, 0);
    // A name that is not printable is replaced by a fixed placeholder, so the report never carries
    // its text.
    if (!cur_file.isempty())
        xml->enter(name(pa_filename), cur_file.isprintstring() ? cur_file : ustring("<UNPRINTABLE>"));

    xml_messagep dp(new xml_message(ustring("dataprocessed")));
    // Totals go out in kilobytes and parts as percentages of them: 2048 bytes processed with 512
    // reduced write kbytes 2 and percentreduced 25, which reading turns back into 2048 and 512.
    dp->enter(name(pa_kbytes), stats_processed / 1024, 0);
    dp->enter(name(pa_percentreduced), percent(stats_reducedbytes, stats_processed), 4);
    dp->enter(name(pa_percentinfcache), percent(stats_filecachebytes, stats_processed), 4);
    dp->enter(name(pa_percentinhcache), percent(stats_hashcachebytes, stats_processed), 4);
    dp->enter(name(pa_percentispresent), percent(stats_ispresentbytes, stats_processed), 4);
    dp->enter(name(pa_percentnew), percent(stats_new_bytes, stats_processed), 4);
    xml->children.push_back(dp);

    xml_messagep ds(new xml_message(ustring("datasent")));
    ds->enter(name(pa_kbytes), stats_bytes_sent / 1024, 0);
    ds->enter(name(pa_percentctrl), percent(stats_ctrlbytes, stats_bytes_sent), 2);
    ds->enter(name(pa_percentatomic), percent(stats_atombytes, stats_bytes_sent), 2);
    ds->enter(name(pa_percentcomposite), percent(stats_compbytes, stats_bytes_sent), 2);
    ds->enter(name(pa_percentdir), percent(stats_dirbytes, stats_bytes_sent), 2);
    xml->children.push_back(ds);
    return xml;
}

// ---- arithmetic ---------------------------------------------------------------

sessionprogress sessionprogress::sum(const sessionprogress& other, int sign) const {
    // Starts cleared, so the fields not summed below (directory count, terminated, snapupid,
    // vmsize, cputime) stay 0.
    sessionprogress r;
    // A double sign lets one expression both add and subtract; a record minus itself gives byte
    // totals of 0, which genxml then writes with every percentage at 0.
    const double s = sign;
    r.stats_uptime = s * other.stats_uptime + stats_uptime;
    r.stats_bytes_sent = s * other.stats_bytes_sent + stats_bytes_sent;
    r.stats_processed = s * other.stats_processed + stats_processed;
    r.stats_filecount = s * other.stats_filecount + stats_filecount;
    r.stats_modifiedcount = s * other.stats_modifiedcount + stats_modifiedcount;
    r.stats_new_bytes = s * other.stats_new_bytes + stats_new_bytes;
    r.stats_ctrlbytes = s * other.stats_ctrlbytes + stats_ctrlbytes;
    r.stats_skipped = s * other.stats_skipped + stats_skipped;
    r.stats_hardlink = s * other.stats_hardlink + stats_hardlink;
    r.stats_reducedbytes = s * other.stats_reducedbytes + stats_reducedbytes;
    r.stats_hashcachebytes = s * other.stats_hashcachebytes + stats_hashcachebytes;
    r.stats_filecachebytes = s * other.stats_filecachebytes + stats_filecachebytes;
    r.stats_ispresentbytes = s * other.stats_ispresentbytes + stats_ispresentbytes;
    r.stats_atombytes = s * other.stats_atombytes + stats_atombytes;
    r.stats_compbytes = s * other.stats_compbytes + stats_compbytes;
    r.stats_dirbytes = s * other.stats_dirbytes + stats_dirbytes;
    r.stats_totalwait = s * other.stats_totalwait + stats_totalwait;
    r.stats_msgcount = s * other.stats_msgcount + stats_msgcount;
    // Loaded even when neither operand was.
    r.stats_loaded = true;
    return r;
}

// ---- names --------------------------------------------------------------------

ustring sessionprogress::pattr_image(pattr paenum) {
    const int v = static_cast<int>(paenum);
    // The last table entry is in range, so pa_end_of_enum yields "end_of_enum" and not
    // "unassigned".
    if (v < 0 || v >= num_images) {
        debug::msg("sessionprogress::pattr_image() value %d out of range", v);
        return ustring("unassigned");
    }
    return ustring(images[v]);
}

sessionprogress::pattr sessionprogress::pattr_value(const ustring& name) {
    // Two threads asking first must not both fill the map.
    std::call_once(mapping_once, [] {
        tassoc<ustring, int>* m = new tassoc<ustring, int>(32, true);
        // Every table name is entered, "none" and "end_of_enum" included, so "none" maps to
        // pa_none just as an unknown name does.
        for (int v = 0; v < num_images; ++v) m->enter(ustring(images[v]), v);
        pattr_image_mapping = m;
        // The flag is set only after the pointer; the lookup below relies on call_once, not on it.
        pattr_image_mapping_initialized = true;
    });
    int v = pa_none;
    if (!pattr_image_mapping->lookup(name, v)) return pa_none;
    return static_cast<pattr>(v);
}

// ---- reading ------------------------------------------------------------------

double sessionprogress::getd(const xml_messagep& xml, pattr attr) {
    const ustring n = name(attr);
    if (!xml->defined(n)) {
        // The debug message is skipped when there is no Out, and the missing value still reads as
        // 0.
        if (Out != nullptr) Out->msg(output::SEV_DEBUG, "sessionprogress::getd() Attribute %s not defined", n.tostr());
        return 0;
    }
    return xml->getdouble(n);
}

double sessionprogress::getdp(const xml_messagep& xml, pattr attr, double total) {
    if (xml.isnull()) return 0;
    // A null element yields 0 here before getd would dereference it; for example 25 percent of
    // 2048 gives 512.
    return getd(xml, attr) * total / 100;
}

bool sessionprogress::incorporate_sessionprogress_element(const xml_messagep& xml, int& utime, double& filebytes_prog,
                                                          ustring& cur_file) {
    if (xml.isnull()) return false;
    // These fields use getint rather than getd, so their value for a missing attribute is whatever
    // getint gives.
    utime = xml->getint(name(pa_time));
    stats_filecount = getd(xml, pa_files);
    filebytes_prog = getd(xml, pa_bytes);
    stats_uptime = getd(xml, pa_elapsed);
    stats_modifiedcount = getd(xml, pa_modfiles);
    terminated = xml->getint(name(pa_terminated));
    snapupid = xml->getint(name(pa_snapupid));
    vmsize = xml->getint(name(pa_vmsize));
    // Reported in whole seconds; a fraction in the text is dropped.
    cputime = xml->getint(name(pa_cputime));
    // The raw attribute text is decoded from its XML form before it is returned.
    cur_file = xml_message::convert_xmlstring(xml->getrawstring(name(pa_filename)));
    stats_loaded = true;
    return true;
}

bool sessionprogress::incorporate_dataprocessed_element(const xml_messagep& xml) {
    if (xml.isnull()) return false;
    // The total is read first because every part below is scaled by it.
    stats_processed = getd(xml, pa_kbytes) * 1024;
    stats_reducedbytes = getdp(xml, pa_percentreduced, stats_processed);
    stats_filecachebytes = getdp(xml, pa_percentinfcache, stats_processed);
    stats_hashcachebytes = getdp(xml, pa_percentinhcache, stats_processed);
    stats_ispresentbytes = getdp(xml, pa_percentispresent, stats_processed);
    stats_new_bytes = getdp(xml, pa_percentnew, stats_processed);
    stats_loaded = true;
    return true;
}

bool sessionprogress::incorporate_datasent_element(const xml_messagep& xml) {
    if (xml.isnull()) return false;
    // The total is read first because every part below is scaled by it.
    stats_bytes_sent = getd(xml, pa_kbytes) * 1024;
    stats_ctrlbytes = getdp(xml, pa_percentctrl, stats_bytes_sent);
    stats_atombytes = getdp(xml, pa_percentatomic, stats_bytes_sent);
    stats_compbytes = getdp(xml, pa_percentcomposite, stats_bytes_sent);
    stats_dirbytes = getdp(xml, pa_percentdir, stats_bytes_sent);
    stats_loaded = true;
    return true;
}
