// The members of the job that this program does not have yet, in the least
// form the assist's body needs: each job answers job_absent (the body then
// ends the work order as one without a job) and the lookups find nothing.
// Each line goes when the member's own file arrives.
#include "rman2/pnoracle_assist.h"
#include "rman2/pnoracle_info.h"

int pnoracle_assist::assist_snapup(pnoracle_info&) { return job_absent; }

size_t pnoracle_assist::make_snapview(bool, int& retcode) {
    retcode = 0;
    return 0;
}
