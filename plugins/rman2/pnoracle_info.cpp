/*
 * Builds the run record. Both constructors start from the same defaults because the second
 * delegates to the first, the setters copy values in, and widpidcid derives the file-name stem
 * from the ids.
 */
#include "rman2/pnoracle_info.h"

#include <cctype>

namespace {

// A byte that may stand in a run-file name as it is.
bool file_name_byte(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '#' || c == '-';
}

}  // namespace

pnoracle_info::pnoracle_info()
    : ctlcallport(0),
      ctlusessl(false),
      sessionid(0),
      retcode(-1),
      mml_bitwidth(0),
      use_version(false),
      use_orasid(false) {}

pnoracle_info::pnoracle_info(ustring bindir_, ustring vardir_, ustring sysdir_, bool ctlusessl_) : pnoracle_info() {
    bindir = bindir_;
    vardir = vardir_;
    sysdir = sysdir_;
    ctlusessl = ctlusessl_;
}

void pnoracle_info::set_target(ustring target) { target_server = target; }

void pnoracle_info::addcallport(int port) { ctlcallport = port; }

ctl_messagep pnoracle_info::get_workorderp() const { return current_messagep; }

void pnoracle_info::set_workorderp(ctl_messagep workorder) { current_messagep = workorder; }

void pnoracle_info::widpidcid(const widtype& wid_, const pidtype& pid_, const cidtype& cid_) {
    wid = wid_;
    pid = pid_;
    cid = cid_;
    const ustring image = wid.image(true);
    // The image's byte length is used, so each byte of a multibyte character is tested and
    // replaced on its own; for example, a wid image "x y/2" becomes "x_y_2".
    std::string stem(image.tostr(), static_cast<size_t>(image.bytelength()));
    for (char& c : stem)
        if (!file_name_byte(static_cast<unsigned char>(c))) c = '_';
    widpid = ustring(stem.c_str(), static_cast<int>(stem.size())) + "-" + pid.imagex();
}
