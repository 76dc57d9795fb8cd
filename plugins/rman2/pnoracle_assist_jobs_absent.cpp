// The job operations this program does not have yet. Each answers that it
// has no job (or finds nothing), so the body ends such a work order as one
// without a job; a job's own file replaces its line here.
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_info.h"

int pnoracle_assist::assist_snapup(pnoracle_info&) { return job_absent; }

int pnoracle_assist::assist_restore(pnoracle_info&) { return job_absent; }

int pnoracle_assist::assist_adhoc_request(pnoracle_info&) { return job_absent; }

stringlist pnoracle_assist::expand_restore_targets(ctl_messagep, const stringlist&, stringlist&) {
    return stringlist();
}

ctl_messagep pnoracle_assist::create_new_workorder(ustring) { return ctl_messagep(); }

size_t pnoracle_assist::make_snapview(bool, int& retcode) {
    retcode = 0;
    return 0;
}
