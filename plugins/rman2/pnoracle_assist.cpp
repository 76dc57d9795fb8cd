#include "rman2/pnoracle_assist.h"

ustring sanify_string(const ustring& str) { return str.replace(' ', '_'); }
