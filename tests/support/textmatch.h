// Test aid: compares text whose digits vary (time stamps, dates) with a
// form in which 'd' stands for any digit and every other character for
// itself.
#pragma once

#include <cctype>
#include <cstring>
#include <string>

// Whether s, from position at, matches form.
inline bool matches(const std::string& s, size_t at, const char* form) {
    for (size_t i = 0; form[i] != 0; ++i) {
        if (at + i >= s.size()) return false;
        const char c = s[at + i];
        if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != form[i]) return false;
    }
    return true;
}

// The whole of s matches form.
inline bool matchesall(const std::string& s, const char* form) {
    return s.size() == strlen(form) && matches(s, 0, form);
}
