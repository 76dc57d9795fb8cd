// Facts about the machine the agent registers: whether it is a laptop, and
// its profile name. This platform knows no laptops: false and an empty
// profile.
#pragma once

#include "common/strings/ustring.h"

class laptop {
public:
    laptop() = default;

    static bool QueryIsLaptop() { return false; }
    ustring GetProfile() const { return m_Profile; }

private:
    ustring m_Profile;
    [[maybe_unused]] bool m_bIsLaptop = false;
};
