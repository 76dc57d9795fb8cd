// A gtest name for a row of a table of cases: the row's own text, with
// every character a test name cannot hold turned into an underscore.
#pragma once

#include <cctype>
#include <string>

inline std::string case_name(const char* text) {
    std::string n;
    for (const char* c = text; *c != '\0'; ++c) n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
}
