// Fuzz target: a plug-in description file's bytes, read as a description
// and queried through every getter.
#include <cstddef>
#include <cstdint>

#include "pnclient/pinpid_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fileref f;
    f.initmem(data, size);
    pinpid_xmlp d(new pinpid_xml(f));
    for (int k = pinpid_xml::elem::none; k <= pinpid_xml::elem::end_of_elem_enum; ++k)
        d->valid(pinpid_xml::elem(static_cast<pinpid_xml::elem::name>(k)));
    for (int a = pinpid_xml::attr::none; a < pinpid_xml::attr::end_of_attr_enum; ++a) {
        const pinpid_xml::attr at(static_cast<pinpid_xml::attr::name>(a));
        d->getstring(at);
        d->getint(at);
        d->getbool(at, true);
    }
    d->get_id();
    d->get_pluginname();
    // A var directory that does not exist: nothing outside it is looked at.
    d->get_plugin_varsubdir(ustring("/nonexistent/pinpid_xml_fuzz"));
    d->simage(ustring("\n"), true);
    return 0;
}
