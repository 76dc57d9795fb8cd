// Session progress record: the counters of one backup session as an
// archiving engine reports them (files, bytes processed and sent, how the
// processed bytes were reduced, what the sent bytes consisted of, elapsed
// and CPU time), read from and written to the "sessionprogress" element of
// a progress report, and added up over many sessions.
//
// The element carries three values that are not counters of the session
// but of the report: its time, its byte value and the name of the file in
// progress. They travel beside the record as arguments and out-arguments.
//
// On the wire the byte totals are whole kilobytes and the parts of them are
// percentages of the total ("dataprocessed" and "datasent" children); a
// record read back holds the parts as bytes of the total it read.
//
// A plain value type: copied, never shared, used by one thread at a time.
// The name table of the attributes is process-wide and filled once.
#pragma once

#include <cstdint>

#include "common/containers/tassoc.h"
#include "common/strings/ustring.h"
#include "common/xml/xml_message.h"

class sessionprogress {
public:
    // ---- types ----
    // Attribute names of progress elements; the image is the wire name.
    // Names from pa_timestamp on are used by other progress elements only.
    enum pattr {
        pa_none = 0,
        pa_time = 1,
        pa_files = 2,
        pa_bytes = 3,
        pa_elapsed = 4,
        pa_modfiles = 5,
        pa_modfilebytes = 6,
        pa_terminated = 7,
        pa_snapupid = 8,
        pa_vmsize = 9,
        pa_cputime = 10,
        pa_filename = 11,
        pa_kbytes = 12,
        pa_percentreduced = 13,
        pa_percentinfcache = 14,
        pa_percentinhcache = 15,
        pa_percentispresent = 16,
        pa_percentnew = 17,
        pa_percentctrl = 18,
        pa_percentatomic = 19,
        pa_percentcomposite = 20,
        pa_percentdir = 21,
        pa_timestamp = 22,
        pa_server_name = 23,
        pa_estimatedbytes = 24,
        pa_snapctime = 25,
        pa_srcsnapupid = 26,
        pa_path = 27,
        pa_hostname = 28,
        pa_end_of_enum = 29,
    };

    // ---- construction ----
    // A cleared record.
    sessionprogress();
    // A record read from a progress element. Unless the tree holds all of
    // "sessionprogress", "dataprocessed" and "datasent" the record stays
    // cleared and the out-arguments are not touched; otherwise they receive
    // the report's time, byte value and file name.
    sessionprogress(const xml_messagep& xml, int& utime, double& filebytes_prog, ustring& cur_file);

    // Every counter 0 but the two byte totals, which are 1; not loaded.
    void clear();

    // ---- writing ----
    // A new "sessionprogress" element with its "dataprocessed" and
    // "datasent" children. A byte total of 0 writes its percentages as 0.
    xml_messagep genxml(int utime, double filebytes_prog, const ustring& cur_file) const;

    // ---- arithmetic ----
    // This record plus sign times other, loaded. Only the byte and count
    // totals are summed: the directory count, terminated, snapupid, vmsize
    // and cputime of a sum are 0.
    sessionprogress sum(const sessionprogress& other, int sign) const;
    sessionprogress operator+(const sessionprogress& other) const { return sum(other, 1); }
    sessionprogress operator-(const sessionprogress& other) const { return sum(other, -1); }
    sessionprogress& operator+=(const sessionprogress& other) { return *this = sum(other, 1); }

    double get_bytes_processed() const { return stats_processed; }

    // ---- names ----
    // The wire name; "unassigned" (with a trace line) out of range.
    static ustring pattr_image(pattr paenum);
    // The enumerator of a wire name; pa_none when unknown.
    static pattr pattr_value(const ustring& name);

    // ---- reading the parts of an element ----
    // Each gives false for a null element and otherwise reads what it can:
    // a missing attribute reads as 0.
    bool incorporate_sessionprogress_element(const xml_messagep& xml, int& utime, double& filebytes_prog,
                                             ustring& cur_file);
    bool incorporate_dataprocessed_element(const xml_messagep& xml);
    bool incorporate_datasent_element(const xml_messagep& xml);
    // A percentage attribute as bytes of total; 0 for a null element or a
    // missing attribute.
    static double getdp(const xml_messagep& xml, pattr attr, double total);

    // ---- members ----
    double stats_uptime;
    double stats_bytes_sent;
    double stats_processed;
    double stats_filecount;
    double stats_dircount;
    double stats_modifiedcount;
    double stats_new_bytes;
    double stats_ctrlbytes;
    double stats_skipped;
    double stats_hardlink;
    double stats_reducedbytes;
    double stats_hashcachebytes;
    double stats_filecachebytes;
    double stats_ispresentbytes;
    double stats_atombytes;
    double stats_compbytes;
    double stats_dirbytes;
    double stats_totalwait;
    double stats_msgcount;
    int32_t terminated;
    int32_t snapupid;
    int32_t vmsize;
    double cputime;
    bool stats_loaded;

    // Wire name -> enumerator, made and filled on the first pattr_value().
    static tassoc<ustring, int>* pattr_image_mapping;
    static bool pattr_image_mapping_initialized;

private:
    // A double attribute; 0 (with a debug message) when it is missing.
    static double getd(const xml_messagep& xml, pattr attr);
};
