// Test aid: a scratch installation whose bindir holds the command-line
// engine stand-in (tests/peers/pntar_history_peer.py as "pntar"), the
// option fields an engine run reads set to known values for one test, and
// the stand-in's records.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peers/testbed.h"
#include "plugins/rman2/short_polls.h"
#include "rman2/pnoracle_config_flags.h"
#include "support/scratchdir.h"

class pntar_history_bed {
public:
    pntar_history_bed() : saved(runflags_fields::take()) {
        mkdir(dir.path("bin").c_str(), 0755);
        mkdir(dir.path("var").c_str(), 0755);
        const std::string script = peers::read_file(std::string(PN_PEERS_SOURCE_DIR) + "/pntar_history_peer.py");
        dir.put("bin/pntar", script);
        chmod(dir.path("bin/pntar").c_str(), 0755);
        pnoracle_config_flags& f = runflags;
        f.bindir = dir.upath("bin");
        f.vardir = dir.upath("var");
        f.hfsaddr = ustring("10.0.0.5");
        f.hfsport = 27000;
        f.id = ustring("backup@site");
        f.ap = ustring("s3cret pass#1");
        f.path = ustring("/site/backup");
        f.worktickethash = ustring("0123456789abcdef0123456789abcdef01234567");
        f.subprocesstimeoutsecs = 30;
        f.nohistory = false;
    }
    ~pntar_history_bed() { saved.put_back(); }
    pntar_history_bed(const pntar_history_bed&) = delete;
    pntar_history_bed& operator=(const pntar_history_bed&) = delete;

    std::string bin() const { return dir.path("bin"); }
    std::string var() const { return dir.path("var"); }
    // The stand-in's answer: standard output, standard error, exit status.
    void answer(const std::string& out) const { dir.put("bin/answer", out); }
    void error_output(const std::string& err) const { dir.put("bin/stderr", err); }
    void exit_status(int code) const { dir.put("bin/exit", std::to_string(code)); }
    // A stand-in that records its run (its bare start, as its first act)
    // and then waits until it is killed: a shell starts within the shortest
    // time limit even on a busy machine, where the full stand-in may not
    // get as far as its record.
    void hang() const {
        dir.put("bin/pntar", "#!/bin/sh\nprintf 'run pntar_history\\nend\\n' >> '" + dir.path("bin/record") +
                                 "'\nexec sleep 600\n");
        chmod(dir.path("bin/pntar").c_str(), 0755);
    }

    std::vector<peers::peer_record> records() const { return peers::read_records(dir.path("bin/record")); }
    // The names in var/ (the run's private files must be gone afterwards).
    std::vector<std::string> var_files() const {
        std::vector<std::string> names;
        DIR* d = opendir(var().c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }

private:
    struct runflags_fields {
        ustring bindir, vardir, hfsaddr, id, ap, path, worktickethash;
        int hfsport, subprocesstimeoutsecs;
        bool nohistory;
        static runflags_fields take() {
            const pnoracle_config_flags& f = runflags;
            return runflags_fields{f.bindir, f.vardir, f.hfsaddr, f.id, f.ap, f.path, f.worktickethash,
                                   f.hfsport, f.subprocesstimeoutsecs, f.nohistory};
        }
        void put_back() const {
            pnoracle_config_flags& f = runflags;
            f.bindir = bindir;
            f.vardir = vardir;
            f.hfsaddr = hfsaddr;
            f.id = id;
            f.ap = ap;
            f.path = path;
            f.worktickethash = worktickethash;
            f.hfsport = hfsport;
            f.subprocesstimeoutsecs = subprocesstimeoutsecs;
            f.nohistory = nohistory;
        }
    };

    scratchdir dir;
    runflags_fields saved;
    // An engine run's end is seen at once, not at the next full second.
    short_polls polls;
};
