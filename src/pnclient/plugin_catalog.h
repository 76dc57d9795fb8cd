// Plug-in catalogue: the description of the flags a plug-in takes, which a
// browse answer can hand to the console so that it asks the user for them.
// Only the holder of the directives element lives here; the plug-ins fill it.
#pragma once

#include "common/xml/xml_message.h"

class plugin_catalog {
public:
    // The catalogue's directives: one XML element holding the flag
    // descriptions, shared through its handle.
    class directives {
    public:
        directives() = default;
        explicit directives(const xml_messagep& element) : xml(element) {}

        // Null when the catalogue has none.
        const xml_messagep& element() const { return xml; }

        xml_messagep xml;
    };
};
