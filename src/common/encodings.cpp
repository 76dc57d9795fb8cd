#include "encodings.h"

ustring encodings::fspaths_encoding;
ustring encodings::names_encoding;

ustring encodings::value() const {
    switch (static_cast<int>(entype)) {
    case -1:
        if (!fspaths_encoding.isempty()) return fspaths_encoding;
        break;
    case filesystem:
        if (!names_encoding.isempty()) return names_encoding;
        break;
    default: break;
    }
    return ustring("UTF-8");
}
